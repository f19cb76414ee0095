// A small map that keeps its keys in insertion order and can move one to the end (LRU caches).
#pragma once

// standard library
#include <iterator>
#include <list>
#include <utility>

// Qt
#include <QHash>

namespace brisora {

/// Keys are hashed (qHash), so a lookup does not walk the entries: the window keeps one job per
/// listed item, thousands of them. Not thread-safe.
template <class K, class V>
class OrderedMap {
public:
    using Entry = std::pair<K, V>;
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    OrderedMap() = default;
    // A copy gets an index of its own entries; a move keeps the nodes, so the index stays valid.
    OrderedMap(const OrderedMap& other) : _entries(other._entries) { _reindex(); }
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            _entries = other._entries;
            _reindex();
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    int size() const { return int(_entries.size()); }
    bool empty() const { return _entries.empty(); }
    void clear() {
        _entries.clear();
        _index.clear();
    }

    iterator find(const K& key) {
        auto at = _index.constFind(key);
        return at == _index.cend() ? _entries.end() : *at;
    }
    const_iterator find(const K& key) const {
        auto at = _index.constFind(key);
        return at == _index.cend() ? _entries.cend() : const_iterator(*at);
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
        _entries.emplace_back(key, std::move(value));
        _index.insert(key, std::prev(_entries.end()));
        return _entries.back().second;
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
        _index.remove(key);
        _entries.erase(it);
        return true;
    }
    /// Removes the oldest entry; the map must not be empty.
    void pop_front() {
        _index.remove(_entries.front().first);
        _entries.pop_front();
    }

private:
    void _reindex() {
        _index.clear();
        _index.reserve(qsizetype(_entries.size()));
        for (auto it = _entries.begin(); it != _entries.end(); ++it) _index.insert(it->first, it);
    }

    std::list<Entry> _entries;
    QHash<K, iterator> _index;
};

}  // namespace brisora
