#pragma once
// Rich-text notes (ProseMirror JSON documents) and the two containers of the item model that wipe
// their strings. Every JSON value here lives in zeroing storage: strings, arrays and object nodes
// give back zeroed blocks, so a decrypted note leaves no copy in freed memory.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/zeroing_allocator.hpp"

namespace tavro::vault {

using ZString = ZeroingString;
template <class T>
using ZVector = ZeroingVector<T>;

// Objects sorted by key in byte order, one member per key; u64, i64 and double kept apart.
using ZJson =
    nlohmann::basic_json<std::map, std::vector, ZString, bool, std::int64_t, std::uint64_t, double, ZeroingAllocator>;

// One JSON value owned through a pointer, so this header needs only nlohmann's declarations. Copies
// are deep.
class JsonBox {
public:
    JsonBox();  // null
    explicit JsonBox(ZJson value);
    JsonBox(JsonBox const& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(JsonBox const& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    // A moved-from box reads as null; written to, it holds a value of its own again.
    ZJson const& get() const;
    ZJson& get();

private:
    std::unique_ptr<ZJson> m_value;
};

namespace prose {

// {"content":[],"type":"doc"}
ZJson empty_doc();

// Empties every string value in place over its whole storage, at any depth; keys, numbers, flags and
// null stay, and no element or member is removed. Allocates nothing.
void zeroize_json_strings(ZJson& value) noexcept;

// Compact JSON text appended to zeroing storage. Strings go through core's string rule by way of a
// scratch text that is wiped before it grows and when the writer ends.
class JsonOut {
public:
    explicit JsonOut(ZString& out) : m_out(out) {}
    JsonOut(JsonOut const&) = delete;
    JsonOut& operator=(JsonOut const&) = delete;
    ~JsonOut();

    void raw(std::string_view text) { m_out.append(text); }
    void raw(char c) { m_out.push_back(c); }
    void string(std::string_view text);
    void number(std::uint64_t value);
    // Members in key order, strings by the string rule, doubles in their shortest form.
    void value(ZJson const& value);

private:
    ZString& m_out;
    std::string m_scratch;
};

}  // namespace prose

class ProseDoc {
public:
    ProseDoc();
    static ProseDoc empty() { return {}; }
    // The value itself when it is a document ("type" the string "doc", "content" absent or an array),
    // the empty document otherwise.
    static ProseDoc from_value_lossy(ZJson value);

    ZJson const& value() const { return m_value.get(); }
    ZJson& value() { return m_value.get(); }

    // The document's text: each block's text followed by a line feed, White_Space trimmed at both ends;
    // nodes deeper than 64 levels give nothing.
    ZString plain_text() const;
    ZString to_plaintext() const { return plain_text(); }

private:
    explicit ProseDoc(ZJson value);
    JsonBox m_value;
};

// The document of a plain text, split at line feeds only (a carriage return stays in its line), and
// an unchanged copy of the text.
std::pair<ProseDoc, ZString> from_plaintext(std::string_view text);

// Any JSON value held as read; null when nothing was kept.
class ZeroizableJson {
public:
    ZeroizableJson() = default;
    explicit ZeroizableJson(ZJson value);
    ZJson const& value() const { return m_value.get(); }
    ZJson& value() { return m_value.get(); }

private:
    JsonBox m_value;
};

// Text keys to text values, sorted by key in byte order.
class ZeroizableBTreeMap {
public:
    using Map = std::map<ZString, ZString, std::less<>, ZeroingAllocator<std::pair<ZString const, ZString>>>;

    Map const& entries() const { return m_entries; }
    Map& entries() { return m_entries; }
    bool empty() const { return m_entries.empty(); }

    // Takes every entry out, then wipes each key and value in key order and releases them. Allocates
    // nothing.
    void wipe() noexcept;

private:
    Map m_entries;
};

}  // namespace tavro::vault
