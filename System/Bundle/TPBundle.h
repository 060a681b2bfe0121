// Bundles and their information dictionaries.
//
// A bundle is a directory; its information dictionary is the property list
// "Info.plist" inside it (XML or binary). The main bundle is the directory of
// the running executable.
//
// Thread rule: a TPBundle is immutable after creation except for the lazily
// read information dictionary, which is read once under its own lock; any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "System/Value/TPValue.h"

class TPBundle;
using TPBundleRef = std::shared_ptr<TPBundle>;

class TPBundle final : public TPObject {
public:
    // The bundle at `path`: null when `path` is empty or not a directory.
    static TPBundleRef bundleWithPath(const std::string& path);
    // The directory of the running executable; null when it cannot be found.
    static TPBundleRef mainBundle();

    const std::string& bundlePath() const { return path_; }
    // The contents of Info.plist; null when it is missing, unreadable, not a
    // regular file, larger than a property list may be, or not a dictionary.
    // Read on first use and kept.
    TPDictionaryRef infoDictionary() const;
    // One value of the information dictionary, or null.
    TPObjectRef objectForInfoDictionaryKey(const std::string& key) const;
    // The "TPBundleIdentifier" entry when it is a string, else null.
    TPStringRef bundleIdentifier() const;

    std::string className() const override { return "TPBundle"; }
    std::string description() const override;

    struct Token {};
    TPBundle(Token, std::string path) : path_(std::move(path)) {}

private:
    const std::string path_;
    mutable std::once_flag infoOnce_;
    mutable TPDictionaryRef info_;  // written once under infoOnce_
};
