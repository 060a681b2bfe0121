#include "Karta/KRTNormalize.h"

#include <cstdint>

namespace karta {
namespace {

// Base letters of U+00C0 ... U+00FF and U+0100 ... U+017F, 16 to a row;
// '*' marks letters that fold to two (twoLetters), ' ' the signs × and ÷.
constexpr char kLatin1[] =
    "aaaaaa*ceeeeiiii"   // U+00C0
    "dnooooo ouuuuy**"   // U+00D0
    "aaaaaa*ceeeeiiii"   // U+00E0
    "dnooooo ouuuuy*y";  // U+00F0
constexpr char kLatinA[] =
    "aaaaaaccccccccdd"   // U+0100
    "ddeeeeeeeeeegggg"   // U+0110
    "gggghhhhiiiiiiii"   // U+0120
    "ii**jjkkklllllll"   // U+0130
    "lllnnnnnnnnnoooo"   // U+0140
    "oo**rrrrrrssssss"   // U+0150
    "ssttttttuuuuuuuu"   // U+0160
    "uuuuwwyyyzzzzzzs";  // U+0170
static_assert(sizeof(kLatin1) - 1 == 0x40);
static_assert(sizeof(kLatinA) - 1 == 0x80);

// Decodes one code point at `i`; returns -1 for an invalid sequence (and
// advances past its first byte).
int32_t decode(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    int32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++i;
        return -1;
    }
    if (i + extra >= s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += extra + 1;
    return cp;
}

void appendUTF8(std::string& out, int32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char* twoLetters(int32_t cp) {
    switch (cp) {
    case 0xC6: case 0xE6: return "ae";
    case 0xDE: case 0xFE: return "th";
    case 0xDF: return "ss";
    case 0x132: case 0x133: return "ij";
    case 0x152: case 0x153: return "oe";
    default: return nullptr;
    }
}

}  // namespace

std::string normalizeName(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pendingSpace = false;
    auto letter = [&](const char* text) {
        if (pendingSpace && !out.empty()) out += ' ';
        pendingSpace = false;
        out += text;
    };
    auto separator = [&] { pendingSpace = true; };
    for (size_t i = 0; i < s.size();) {
        int32_t cp = decode(s, i);
        if (cp < 0) continue;
        char one[2] = {0, 0};
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                one[0] = c;
                letter(one);
            } else if (c == '\'' || c == '.' || c == '`') {
                // dropped: "St. Mary's" and "St Marys" meet
            } else {
                separator();
            }
            continue;
        }
        if (const char* two = twoLetters(cp)) {
            letter(two);
            continue;
        }
        if (cp >= 0xC0 && cp <= 0xFF) {
            char c = kLatin1[cp - 0xC0];
            if (c == ' ') {
                separator();
            } else {
                one[0] = c;
                letter(one);
            }
            continue;
        }
        if (cp >= 0x100 && cp <= 0x17F) {
            one[0] = kLatinA[cp - 0x100];
            letter(one);
            continue;
        }
        switch (cp) {
        case 0x218: case 0x219: letter("s"); continue;     // Ș ș
        case 0x21A: case 0x21B: letter("t"); continue;     // Ț ț
        case 0x1A0: case 0x1A1: letter("o"); continue;     // Ơ ơ
        case 0x1AF: case 0x1B0: letter("u"); continue;     // Ư ư
        case 0x2BB: case 0x2BC: case 0x2019: case 0x2018: continue;  // apostrophes
        default: break;
        }
        if (cp >= 0x1CD && cp <= 0x1DC) {  // Ǎ ǎ Ǐ ǐ Ǒ ǒ Ǔ ǔ Ǖ ǖ Ǘ ǘ Ǚ ǚ Ǜ ǜ
            static constexpr char t[] = "aaiioouuuuuuuuuu";
            one[0] = t[cp - 0x1CD];
            letter(one);
            continue;
        }
        if (cp >= 0x1EA0 && cp <= 0x1EF9) {  // Vietnamese letters with two marks
            char c = cp <= 0x1EB7 ? 'a' : cp <= 0x1EC7 ? 'e' : cp <= 0x1ECB ? 'i' : cp <= 0x1EE3 ? 'o'
                   : cp <= 0x1EF1 ? 'u' : 'y';
            one[0] = c;
            letter(one);
            continue;
        }
        if (cp == 0x1E0C || cp == 0x1E0D) { letter("d"); continue; }
        if (cp == 0x1E24 || cp == 0x1E25) { letter("h"); continue; }
        if (cp == 0x1E62 || cp == 0x1E63) { letter("s"); continue; }
        if (cp == 0x1E6C || cp == 0x1E6D) { letter("t"); continue; }
        if (cp >= 0x300 && cp <= 0x36F) continue;  // combining marks
        if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0x3000) {
            separator();  // spaces, dashes and general punctuation
            continue;
        }
        // Greek and Cyrillic capitals to small letters; other scripts as they are.
        if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) cp += 0x20;
        else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
        if (pendingSpace && !out.empty()) out += ' ';
        pendingSpace = false;
        appendUTF8(out, cp);
    }
    return out;
}

}  // namespace karta
