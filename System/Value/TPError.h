// An error object: a domain, an integer code and an optional user-info
// dictionary. Immutable.
#pragma once

#include "System/Base/TPExport.h"

#include <string>

#include "System/Value/TPValue.h"

class TPError;
using TPErrorRef = std::shared_ptr<TPError>;

class TP_EXPORT TPError final : public TPObject {
public:
    // A kind of its own lets TPCast and TPCastRaw recognise an error by typeID() alone, without
    // dynamic_cast.
    static constexpr unsigned long kTypeID = kTPTypeIDError;
    static TPErrorRef create(std::string domain, long code, TPDictionaryRef userInfo = nullptr);

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    // Null when there is none.
    const TPDictionaryRef& userInfo() const { return userInfo_; }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPError"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;

    // std::make_shared needs a public constructor; the Token argument marks it as the one create()
    // goes through.
    struct Token {};
    TPError(Token, std::string domain, long code, TPDictionaryRef userInfo)
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

private:
    std::string domain_;
    long code_;
    // Shared with whoever passed it to create(), not copied: editing that dictionary later changes
    // isEqual() and description() of this error.
    TPDictionaryRef userInfo_;
};
