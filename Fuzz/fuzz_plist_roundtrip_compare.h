// Value comparison for the property-list fuzz targets: isEqual, except that
// NaN equals NaN for dates too (numbers already compare so), and that an
// archive UID equals the one-key "CF$UID" dictionary XML carries it as.
#pragma once

#include <cmath>

#include "System/Value/TPValue.h"

inline bool TPFuzzSameValue(const TPObjectRef& a, const TPObjectRef& b) {
    if (!a || !b) return a == b;
    auto asUID = [](const TPObjectRef& o, uint64_t& out) {
        if (auto uid = TPCast<TPArchiveUID>(o)) {
            out = uid->value();
            return true;
        }
        auto dict = TPCast<TPDictionary>(o);
        if (!dict || dict->count() != 1 || dict->entries()[0].first != "CF$UID") return false;
        auto n = TPCast<TPNumber>(dict->entries()[0].second);
        return n && !n->isReal() && !n->isNegative() && n->getUInt64(out);
    };
    uint64_t ua, ub;
    if (asUID(a, ua) && asUID(b, ub)) return ua == ub;
    auto dateA = TPCast<TPDate>(a), dateB = TPCast<TPDate>(b);
    if (dateA && dateB && std::isnan(dateA->absoluteTime()) && std::isnan(dateB->absoluteTime())) return true;
    auto sameItems = [](const std::vector<TPObjectRef>& x, const std::vector<TPObjectRef>& y) {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!TPFuzzSameValue(x[i], y[i])) return false;
        return true;
    };
    auto arrayA = TPCast<TPArray>(a), arrayB = TPCast<TPArray>(b);
    if (arrayA && arrayB) return sameItems(arrayA->items(), arrayB->items());
    auto setA = TPCast<TPSet>(a), setB = TPCast<TPSet>(b);
    if (setA && setB) return sameItems(setA->items(), setB->items());  // order survives both codecs
    auto dictA = TPCast<TPDictionary>(a), dictB = TPCast<TPDictionary>(b);
    if (dictA && dictB) {
        if (dictA->count() != dictB->count()) return false;
        for (const auto& [key, value] : dictA->entries())
            if (!TPFuzzSameValue(value, dictB->get(key))) return false;
        return true;
    }
    return a->isEqual(*b);
}
