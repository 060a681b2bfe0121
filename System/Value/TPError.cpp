/*
 * Makes error objects and compares and prints them by domain, code and user info.
 */
#include "System/Value/TPError.h"

#include <functional>

TPErrorRef TPError::create(std::string domain, long code, TPDictionaryRef userInfo) {
    return std::make_shared<TPError>(Token{}, std::move(domain), code, std::move(userInfo));
}

bool TPError::isEqual(const TPObject& other) const {
    auto* e = TPCastRaw<TPError>(&other);
    if (!e || e->domain_ != domain_ || e->code_ != code_) return false;
    // Reached with at least one side null: equal only when both are, so a missing dictionary
    // differs from an empty one.
    if (!userInfo_ || !e->userInfo_) return !userInfo_ == !e->userInfo_;
    return userInfo_->isEqual(*e->userInfo_);
}

// User info is left out; errors that differ only there share a hash and isEqual tells them apart.
size_t TPError::hash() const { return std::hash<std::string>{}(domain_) ^ static_cast<size_t>(code_); }

std::string TPError::description() const {
    std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
    if (userInfo_ && !userInfo_->empty()) out += " UserInfo=" + userInfo_->description();
    return out;
}
