// Folding of place names into look-up keys, shared by the gazetteer builder
// and the forward geocoder so that both sides agree byte for byte.
//
// A key is lower case, with the accents of Latin letters removed (Zürich →
// zurich, Łódź → lodz, ß → ss), Greek and Cyrillic capitals lowered,
// combining marks, apostrophes and full stops dropped, and every run of
// spaces, hyphens, commas and other separators turned into one space with
// none at either end ("St. Jean-de-Luz" → "st jean de luz"). Invalid UTF-8
// bytes are dropped.
//
// Thread rule: pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace karta {

std::string normalizeName(std::string_view utf8);

}  // namespace karta
