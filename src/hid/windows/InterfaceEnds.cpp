/*
 * Counts the ends of each interface path, whether removed or deaf, under its lower-case form, so
 * that a path coming back gets a different key. A deaf end soon after another also holds the path
 * out for a time.
 */
#include "InterfaceEnds.h"

#include <cwctype>

namespace hid {

std::wstring InterfaceEnds::fold(std::wstring_view path) {
    std::wstring lower(path);
    for (wchar_t& unit : lower) {
        unit = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(unit)));
    }
    return lower;
}

void InterfaceEnds::removed(std::wstring_view path) {
    ++records_[fold(path)].ends;
}

uint64_t InterfaceEnds::deaf(std::wstring_view path, uint64_t now) {
    Record& record = records_[fold(path)];
    ++record.ends;
    const bool repeat = record.lastDeaf && now - *record.lastDeaf < kRepeatWithinMs;
    // Set on repeats too, so the next one is measured from the latest deaf end.
    record.lastDeaf = now;
    if (!repeat) {
        record.heldUntil = 0;
        return 0;
    }
    record.heldUntil = now + kHoldMs;
    return kHoldMs;
}

std::string InterfaceEnds::instanceKey(std::wstring_view path, const std::string& utf8Path) const {
    std::string key = utf8Path;
    if (const auto found = records_.find(fold(path));
        found != records_.end() && found->second.ends) {
        // After two ends the key is the path plus "|2"; without any it stays the plain path.
        key += '|' + std::to_string(found->second.ends);
    }
    return key;
}

bool InterfaceEnds::heldOut(std::wstring_view path, uint64_t now) const {
    const auto found = records_.find(fold(path));
    return found != records_.end() && now < found->second.heldUntil;
}

}  // namespace hid
