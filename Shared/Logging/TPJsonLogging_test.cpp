/*
 * Tests the JSON writer at three levels: whole values, dictionary keys, and the slot, object and
 * array types used directly. Value tests build an object, serialize it and compare the exact text,
 * in the main table through both a stream and a string. Writer tests drive a sink by hand and read
 * its target after the sink's scope has ended, because buffered text arrives there on flush or
 * destruction. The last test gives a nested document to Python's parser, so validity is also
 * judged by code that shares nothing with the writer.
 */
#include "Shared/Logging/TPJsonLogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

namespace {

using tp_json::array_ostream;
using tp_json::object_ostream;
using tp_json::sink;
using tp_json::value_ostream;

std::string viaStream(const TPObjectRef& value) {
    std::ostringstream os;
    TPJsonWrite(os, value);
    return os.str();
}

// The expected texts list members in the order of the entries passed here, so they depend on the
// dictionary enumerating its entries in that order.
TPDictionaryRef dict(std::initializer_list<std::pair<const char*, TPObjectRef>> entries) {
    auto d = TPDictionary::create();
    for (const auto& [k, v] : entries) d->set(k, v);
    return d;
}

TPArrayRef array(std::initializer_list<TPObjectRef> items) { return TPArray::create(std::vector<TPObjectRef>(items)); }

// A class of the object interface that is neither a value kind nor an error.
class Widget final : public TPObject {
public:
    std::string className() const override { return "Widget"; }
    // The quotes inside the description make the fallback form prove that it escapes the text it
    // embeds.
    std::string description() const override { return "a \"widget\""; }
};

TEST(TPJsonLoggingTest, ValueTable) {
    // The elements go in as a string and then a number, and the expected text ["s",2] relies on
    // enumeration giving them back in that order.
    auto set = TPSet::create();
    set->add(TPStr("s"));
    set->add(TPNumber::createInt32(2));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        TPObjectRef value;
        const char* json;
    } cases[] = {
        {"none", nullptr, "null"},
        {"null object", TPNull::null(), "null"},
        {"true", TPBoolean::trueValue(), "1"},
        {"false", TPBoolean::falseValue(), "0"},
        {"int", TPNumber::createInt32(42), "42"},
        {"negative int", TPNumber::createInt16(-7), "-7"},
        {"six digits", TPNumber::createInt64(123456), "123456"},
        {"seven digits", TPNumber::createInt64(1234567), "1.23457e+06"},
        {"uint64 max", TPNumber::createUInt64(UINT64_MAX), "1.84467e+19"},
        {"real", TPNumber::createDouble(3.14159265), "3.14159"},
        {"small real", TPNumber::createDouble(0.0001), "0.0001"},
        {"tiny real", TPNumber::createDouble(0.00001234), "1.234e-05"},
        {"float", TPNumber::createFloat(0.5f), "0.5"},
        {"negative zero", TPNumber::createDouble(-0.0), "-0"},
        {"NaN", TPNumber::createDouble(nan), "NaN"},
        {"Infinity", TPNumber::createDouble(inf), "Infinity"},
        {"-Infinity", TPNumber::createDouble(-inf), "-Infinity"},
        {"string", TPStr("x"), "\"x\""},
        {"empty string", TPStr(""), "\"\""},
        {"quote and newline", TPStr("a\"b\nc"), "\"a\\\"b\\nc\""},
        {"control letters", TPStr("\b\t\f\r"), "\"\\b\\t\\f\\r\""},
        {"backslash n", TPStr("\\n"), "\"\\\\n\""},
        {"existing escape", TPStr("caf\\u00e9"), "\"caf\\u00e9\""},
        {"escape with bad hex", TPStr("\\u00g9"), "\"\\\\u00g9\""},
        {"short escape at end", TPStr("\\u00e"), "\"\\\\u00e\""},
        {"other control bytes", TPStr(std::string_view("\x01\x0b\x1f\x00z", 5)), "\"\\u0001\\u000b\\u001f\\u0000z\""},
        {"utf8 bytes", TPStr("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\""},
        {"empty array", TPArray::create(), "[]"},
        {"empty dictionary", TPDictionary::create(), "{}"},
        {"dictionary", dict({{"a", TPNumber::createInt32(1)}, {"b", TPStr("x")}}), "{\"a\":1,\"b\":\"x\"}"},
        {"key escaping", dict({{"k\"\n", TPNull::null()}}), "{\"k\\\"\\n\":null}"},
        {"nested", array({dict({{"d", array({TPNumber::createInt32(1), TPNumber::createInt32(2)})}}), TPArray::create()}),
         "[{\"d\":[1,2]},[]]"},
        {"set", set, "[\"s\",2]"},
        {"error", TPError::create("D", 5), "{\"code\":5,\"domain\":\"D\",\"userInfo\":null}"},
        {"error with user info", TPError::create("kTPErrorDomain", -3, dict({{"why", TPStr("x")}})),
         "{\"code\":-3,\"domain\":\"kTPErrorDomain\",\"userInfo\":{\"why\":\"x\"}}"},
        {"other object", std::make_shared<Widget>(), "{\"class\":\"Widget\",\"description\":\"a \\\"widget\\\"\"}"},
        {"date", TPDate::create(1.5), nullptr},  // checked below: class and description
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with no expected text is skipped here. The date row is one, because its
        // description is obtained at run time and compared after the loop.
        if (!c.json) continue;
        EXPECT_EQ(viaStream(c.value), c.json);
        EXPECT_EQ(TPJsonString(c.value), c.json);
    }
    auto date = TPDate::create(1.5);
    // The description is pasted in unescaped, so this comparison holds as long as a date's
    // description has no quote, backslash or control character.
    std::string expected = "{\"class\":\"TPDate\",\"description\":\"" + date->description() + "\"}";
    EXPECT_EQ(TPJsonString(date), expected);
    auto data = TPData::create("ab", 2);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The
    // description of the data object itself is left unchecked.
    EXPECT_EQ(TPJsonString(data).rfind("{\"class\":\"TPData\",\"description\":", 0), 0u);
}

TEST(TPJsonLoggingTest, NumbersFollowTheStreamFormatting) {
    auto pi = TPNumber::createDouble(3.14159265358979);
    auto big = TPNumber::createInt64(1234567);
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each setup runs
        // before TPJsonWrite, since a sink captures the stream's format when it is constructed.
        void (*setup)(std::ostream&);
        TPObjectRef value;
        const char* json;
    } cases[] = {
        {"precision 10", [](std::ostream& os) { os.precision(10); }, pi, "3.141592654"},
        {"precision 10 int", [](std::ostream& os) { os.precision(10); }, big, "1234567"},
        {"precision 0", [](std::ostream& os) { os.precision(0); }, pi, "3"},
        {"fixed", [](std::ostream& os) { os << std::fixed << std::setprecision(2); }, pi, "3.14"},
        {"fixed int", [](std::ostream& os) { os << std::fixed; }, big, "1234567.000000"},
        {"scientific", [](std::ostream& os) { os << std::scientific << std::setprecision(3); }, pi, "3.142e+00"},
        {"uppercase", [](std::ostream& os) { os << std::uppercase << std::scientific; }, big, "1.234567E+06"},
        {"showpos", [](std::ostream& os) { os << std::showpos; }, pi, "+3.14159"},
        {"width is not applied", [](std::ostream& os) { os << std::setw(12); }, pi, "3.14159"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream os;
        c.setup(os);
        // The reference is what the stream itself prints for the same double.
        std::ostringstream reference;
        // copyfmt also copies the field width, so it is reset to 0. Otherwise the setw(12) row
        // would pad the reference to twelve characters instead of giving 3.14159.
        reference.copyfmt(os);
        reference.width(0);
        reference << TPCastRaw<TPNumber>(c.value.get())->doubleValue();
        EXPECT_EQ(reference.str(), c.json);
        // In the setw(12) row the width is still pending on the stream at this point. Wrapping the
        // value in an array shows that neither the bracket nor the number gets padded.
        TPJsonWrite(os, array({c.value}));
        EXPECT_EQ(os.str(), std::string("[") + c.json + "]");
    }
}

TEST(TPJsonLoggingTest, KeysOfEveryKind) {
    EXPECT_EQ(tp_json_serializeKey(*TPStr("k")), "k");
    EXPECT_EQ(tp_json_serializeKey(*TPNumber::createInt32(12)), "12");
    // A number's key is compared with its own description, not with the stream formatting that
    // number values use.
    EXPECT_EQ(tp_json_serializeKey(*TPNumber::createDouble(0.5)), TPNumber::createDouble(0.5)->description());
    EXPECT_EQ(tp_json_serializeKey(*TPNull::null()), "null");
    Widget w;
    char expected[64];
    // The key carries the object's address, so the expected text has to be built at run time. The
    // widget can live on the stack because the function takes a plain reference.
    std::snprintf(expected, sizeof expected, "<Widget: %p>", static_cast<void*>(&w));
    EXPECT_EQ(tp_json_serializeKey(w), expected);
}

TEST(TPJsonLoggingTest, WriterMisuseThrowsExactTexts) {
    // Runs the body on a fresh sink and checks both the exception text and the output left behind.
    // The sink has its own scope so that its destructor has flushed before the stream is read.
    auto expectThrow = [](auto&& body, const char* text, const char* output) {
        std::ostringstream os;
        {
            sink out(os);
            try {
                body(out);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), text);
            }
        }
        EXPECT_EQ(os.str(), output);
    };
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            slot.write_number(1);
            // The second write has to throw before it outputs anything, which is why the expected
            // output is just 1 and not 1null.
            slot.write_null();
        },
        "Attempt to write value multiple times", "1");
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            slot.write_string("a");
            // The slot is claimed before the brace goes out, so the output stops after the string.
            slot.open_object();
        },
        "Attempt to write value multiple times", "\"a\"");
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            object_ostream object = slot.open_object();
            object.add("a", [](value_ostream& s) { s.write_integer(1); });
            // The key and colon are written before the callback runs, so they remain in the
            // output. No closing brace follows, because the object is destroyed while the
            // exception unwinds.
            object.add("b", [](value_ostream&) {});
        },
        "No value written for object", "{\"a\":1,\"b\":");
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            array_ostream arr = slot.open_array();
            arr.add([](value_ostream& s) {
                s.write_integer(1);
                // The slot for one element throws on its second write, so the output ends after 1
                // with no comma and no closing bracket.
                s.write_integer(2);
            });
        },
        "Attempt to write value multiple times", "[1");
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            array_ostream arr = slot.open_array();
            arr.add(TPStr("x"));
            // The separator is written before the callback gets its slot, so the comma is already
            // out when the empty slot is noticed.
            arr.add([](value_ostream&) {});
        },
        "No value written for object", "[\"x\",");
    expectThrow(
        [](sink& out) {
            value_ostream slot(out);
            object_ostream object = slot.open_object();
            object.add("a", TPNull::null());
            // The cast selects the char pointer overload explicitly. The expected output ends in a
            // comma, which shows that the separator goes out before the key is checked.
            object.add(static_cast<const char*>(nullptr), [](value_ostream& s) { s.write_null(); });
        },
        "nullptr key not allowed", "{\"a\":null,");
}

TEST(TPJsonLoggingTest, WriterPrimitivesBuildDocuments) {
    std::string text;
    {
        // The sink is declared first and so destroyed last, after the object on it. The string is
        // compared outside this scope, once the sink has drained into it.
        sink out(text);
        value_ostream root(out);
        object_ostream object = root.open_object();
        EXPECT_TRUE(root.written());
        object.add("n", [](value_ostream& s) { s.write_null(); });
        object.add(std::string_view("list"), [](value_ostream& s) {
            array_ostream arr = s.open_array();
            arr.add(nullptr);  // a missing value writes null
            arr.add([](value_ostream& e) { e.write_string(static_cast<const char*>(nullptr)); });
            arr.add([](value_ostream& e) { e.write_raw("{}"); });
            // closed by its destructor
        });
        // Closing by hand must leave nothing for the destructor to do. A second brace at the end
        // of the expected text would show that it had.
        object.close();
        EXPECT_TRUE(object.closed());
    }
    EXPECT_EQ(text, "{\"n\":null,\"list\":[null,null,{}]}");

    std::ostringstream os;
    // No sink scope is needed with the stream overload: both texts are expected in the stream as
    // soon as the calls return.
    tp_json::write_escaped_str(os, nullptr);
    tp_json::write_escaped_str(os, "q\"");
    EXPECT_EQ(os.str(), "null\"q\\\"\"");
}

// Long strings cross the sink's buffer boundary in both directions.
TEST(TPJsonLoggingTest, LargeDocumentsAreWrittenWhole) {
    // At 10000 bytes this string is more than twice the sink's 4096 byte buffer, and the quote in
    // the middle forces an escape far from either end.
    std::string big(10000, 'a');
    big[5000] = '"';
    auto list = TPArray::create();
    for (int i = 0; i < 3000; ++i) list->append(TPStr(i % 2 ? big.substr(0, 7) : "\n"));
    list->append(TPStr(big));
    const std::string viaString = TPJsonString(list);
    EXPECT_EQ(viaStream(list), viaString);
    // Brackets take 2 bytes, 1500 escaped newlines take 4 each with their quotes, and 1500
    // seven-letter strings take 9 each. The 3001 elements need 3000 commas, and the long string is
    // 10000 bytes plus one backslash and two quotes, 10003.
    EXPECT_EQ(viaString.size(), 2 + 1500 * 4 + 1500 * 9 + 3000 + 10003);
    // Counting back 10003 bytes for the last string and one for the bracket lands exactly on that
    // string's opening quote.
    EXPECT_EQ(viaString.substr(viaString.size() - 10004, 5), "\"aaaa");
}

// Mixes every kind of value the parser should accept, with a string holding quotes, a tab, a
// newline, a lone backslash, UTF-8 bytes and a control byte. NaN and infinities are left out, as
// they are not standard JSON.
std::string nestedDocument() {
    auto root = TPDictionary::create();
    root->set("name", TPStr("Terrapos \"test\"\tline\nbreak \\ slash caf\xc3\xa9 \x01"));
    root->set("count", TPNumber::createInt32(17));
    root->set("ratio", TPNumber::createDouble(-0.125));
    root->set("flag", TPBoolean::trueValue());
    root->set("nothing", TPNull::null());
    root->set("error", TPError::create("kTPErrorDomain", 1, dict({{"reason", TPStr("denied")}})));
    root->set("object", std::make_shared<Widget>());
    auto list = TPArray::create();
    // From i = 1 on, the products have seven digits and are written in exponent form with six
    // significant digits, so the parser meets that form too.
    for (int i = 0; i < 5; ++i)
        list->append(dict({{"i", TPNumber::createInt64(i * 1000003)}, {"deep", array({array({}), dict({})})}}));
    root->set("list", list);
    return TPJsonString(root);
}

TEST(TPJsonLoggingTest, NestedDocumentParsesAsJson) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    char dir[] = "/tmp/tp_json_testXXXXXX";
    // mkdtemp replaces the X characters in place, so dir has to be a writable array and the path
    // can be built only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/doc.json";
    {
        // The inner scope closes the file, and so flushes it, before the Python process opens it.
        std::ofstream file(path, std::ios::binary);
        file << nestedDocument();
    }
    // Strict parsing: raw control characters inside strings are rejected.
    const std::string command =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1]), strict=True); "
        "assert d[\"count\"]==17 and d[\"list\"][4][\"deep\"]==[[],{}] and d[\"error\"][\"code\"]==1, d' " +
        path;
    // A parse error or a failed assertion gives a nonzero exit status. EXPECT rather than ASSERT
    // lets the cleanup below run in that case as well.
    EXPECT_EQ(std::system(command.c_str()), 0) << nestedDocument();
    // The file goes first because rmdir removes only empty directories.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
