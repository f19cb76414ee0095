// A small map that keeps its keys in insertion order and can move one to the end (LRU caches).
#pragma once

// standard library
#include <algorithm>
#include <list>
#include <utility>

namespace brisora {

/// Keys compared with ==; lookups are linear, which suits the window's caches (a few hundred
/// entries at most). Not thread-safe.
template <class K, class V>
class OrderedMap {
public:
    using Entry = std::pair<K, V>;
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    int size() const { return int(_entries.size()); }
    bool empty() const { return _entries.empty(); }
    void clear() { _entries.clear(); }

    iterator find(const K& key) {
        return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
    }
    const_iterator find(const K& key) const {
        return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
    }
    bool contains(const K& key) const { return find(key) != end(); }
    /// The value or nullptr.
    V* get(const K& key) {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    const V* get(const K& key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    /// Replaces the value in place, or appends the key at the end.
    V& insert(const K& key, V value) {
        if (V* v = get(key)) return *v = std::move(value);
        return _entries.emplace_back(key, std::move(value)).second;
    }
    /// Moves the key to the end (the most recent place); false when absent.
    bool move_to_end(const K& key) {
        auto it = find(key);
        if (it == end()) return false;
        _entries.splice(_entries.end(), _entries, it);
        return true;
    }
    bool erase(const K& key) {
        auto it = find(key);
        if (it == end()) return false;
        _entries.erase(it);
        return true;
    }
    /// Removes the oldest entry; the map must not be empty.
    void pop_front() { _entries.pop_front(); }

private:
    std::list<Entry> _entries;
};

}  // namespace brisora
