// Test support for the value types: round trips through both archive forms
// and hand-made archives that claim to be of a value type's class.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"

namespace tp_values_test {

// An object that archives as `name` with whatever `write` puts in.
class FakeKeyed final : public TPObject, public TPCoding {
public:
    // Both arguments are taken by value and moved into the members, so the object owns the writer
    // and everything it captured.
    FakeKeyed(std::string name, std::function<void(TPKeyedArchiver&)> write)
        : name_(std::move(name)), write_(std::move(write)) {}
    std::string className() const override { return "FakeKeyed"; }
    // This is the class name the archive carries, while `className` keeps the real one. A decoder
    // thus meets a value type's name over contents which that type never wrote.
    std::string archiveClassName() const override { return name_; }
    // Runs the test's writer on each encoding. It must not be an empty function, since calling one
    // throws `std::bad_function_call`.
    void encodeWithCoder(TPKeyedArchiver& coder) const override { write_(coder); }

private:
    std::string name_;
    std::function<void(TPKeyedArchiver&)> write_;
};

// The same disguise for the sequential form: the claimed name comes from `sequentialClassName`,
// the fields from `write_`.
class FakeSequential final : public TPObject, public TPSequentialCoding {
public:
    FakeSequential(std::string name, std::function<void(TPSequentialArchiver&)> write)
        : name_(std::move(name)), write_(std::move(write)) {}
    std::string className() const override { return "FakeSequential"; }
    std::string sequentialClassName() const override { return name_; }
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override { write_(coder); }

private:
    std::string name_;
    std::function<void(TPSequentialArchiver&)> write_;
};

// Returns an empty vector when archiving fails. Whatever was written before the failure is cleared
// and the error text is dropped, so a test should check for empty before it decodes.
inline std::vector<uint8_t> keyedBytes(const TPObjectRef& object) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!TPKeyedArchiver::archivedData(object, bytes, &error)) bytes.clear();
    return bytes;
}

// Unlike `keyedBytes`, this form has no failure result: it returns whatever the archiver holds
// after the one root object.
inline std::vector<uint8_t> sequentialBytes(const TPObjectRef& object) {
    TPSequentialArchiver archiver;
    archiver.encodeObject(object);
    return archiver.data();
}

// Wraps the writer in a throwaway `FakeKeyed` and encodes it at once, so references captured by
// `write` need to live only until this call returns.
inline std::vector<uint8_t> fakeKeyed(const std::string& name, std::function<void(TPKeyedArchiver&)> write) {
    return keyedBytes(std::make_shared<FakeKeyed>(name, std::move(write)));
}

inline std::vector<uint8_t> fakeSequential(const std::string& name, std::function<void(TPSequentialArchiver&)> write) {
    return sequentialBytes(std::make_shared<FakeSequential>(name, std::move(write)));
}

// Secure decode (allowed = the class), plain decode, and sequential decode.
template <class T>
std::shared_ptr<T> secureDecode(const std::string& name, const std::vector<uint8_t>& bytes,
                                std::string* errorOut = nullptr) {
    // `name` is the class the caller expects, which may differ from the one the bytes claim.
    // Passing a different name tests that mismatch.
    return TPCast<T>(TPValueTypeUnarchive(name, bytes.data(), bytes.size(), errorOut));
}
template <class T>
std::shared_ptr<T> plainDecode(const std::vector<uint8_t>& bytes) {
    // No expected class is passed on this path, so the value classes are registered before the
    // unarchiver has to look up the name found in the bytes.
    TPEnsureValueTypeArchiveClassesRegistered();
    return TPCast<T>(TPKeyedUnarchiver::unarchivedObject(bytes.data(), bytes.size()));
}
template <class T>
std::shared_ptr<T> sequentialDecode(const std::string& name, const std::vector<uint8_t>& bytes,
                                    std::string* errorOut = nullptr) {
    return TPCast<T>(TPValueTypeUnarchiveSequential(name, bytes.data(), bytes.size(), errorOut));
}

// Compares the object representation, padding included, so `R` must be trivially copyable and both
// sides filled alike. It is stricter than `==` for floating point: 0.0 and -0.0 differ, while two
// NaNs with the same bits match.
template <class R>
bool sameBytes(const R& a, const R& b) {
    return std::memcmp(&a, &b, sizeof(R)) == 0;
}

}  // namespace tp_values_test
