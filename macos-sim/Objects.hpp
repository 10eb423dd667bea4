#pragma once

// The objects behind the CoreFoundation references the stand-in hands out. A reference points
// at an Object; the struct types named in MacSdk.h are never defined, so callers cannot look
// inside and every call finds its object again through the casts here.

#include <atomic>
#include <cstdint>
#include <string>

#include "MacSdk.h"
#include "PropertyList.hpp"

namespace pralo::macsim {

class Object {
  public:
    Object() = default;
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Ends the process with a message naming the call, like a fault in the real framework; a
    // release of NULL or of something that is not (or no longer) an object comes here.
    [[noreturn]] static void misuse(const char* call, const char* what);
    // The object a reference names, checked to be alive.
    static Object& of(const void* reference, const char* call);
    void release(const char* call);

  private:
    static constexpr std::uint32_t aliveSeal = 0x43464f62;  // cleared when freed
    std::atomic<std::uint32_t> seal_{aliveSeal};
    std::atomic<long> owners_{1};
};

class StringObject final : public Object {
  public:
    explicit StringObject(std::string utf8);
    const std::string& utf8() const { return utf8_; }
    CFIndex length() const { return length_; }

  private:
    std::string utf8_;
    CFIndex length_;
};

// A file URL: its path as made, and for a relative one the folder it was relative to then.
class UrlObject final : public Object {
  public:
    UrlObject(std::string path, std::string base)
        : path_(std::move(path)), base_(std::move(base)) {}
    // The path without a trailing slash, resolved against its base when asked.
    std::string fileSystemPath(bool resolve) const;

  private:
    std::string path_;
    std::string base_;
};

class BundleObject final : public Object {
  public:
    BundleObject(std::string folder, PlistDictionary info);
    ~BundleObject() override;
    const std::string& folder() const { return folder_; }
    const StringObject* identifier() const { return identifier_; }
    // Contents/MacOS/<CFBundleExecutable> when the name is there and names a file.
    std::optional<std::string> executable() const;

  private:
    std::string folder_;
    PlistDictionary info_;
    StringObject* identifier_ = nullptr;  // the bundle's own
};

// Reads the bundle at an absolute folder; nothing when it has no Contents/Info.plist that
// parses.
BundleObject* openBundle(const std::string& folder);

template <class T>
const T& as(const void* reference, const char* call) {
    const auto* object = dynamic_cast<const T*>(&Object::of(reference, call));
    if (!object) Object::misuse(call, "an object of another type");
    return *object;
}

inline CFStringRef handOut(const StringObject* o) {
    return reinterpret_cast<CFStringRef>(static_cast<const Object*>(o));
}
inline CFURLRef handOut(const UrlObject* o) {
    return reinterpret_cast<CFURLRef>(static_cast<const Object*>(o));
}
inline CFBundleRef handOut(BundleObject* o) {
    return reinterpret_cast<CFBundleRef>(static_cast<Object*>(o));
}

}  // namespace pralo::macsim
