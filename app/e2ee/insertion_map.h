#pragma once
// A map that iterates in the order its keys came in: the vault's state JSON
// lists held servers as they were joined or loaded, and a load followed by a
// save keeps the file's order. Iterators stay valid until their own entry is
// erased, as with std::map, so a found entry survives other inserts.

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace velmarth {

template <class K, class V>
class InsertionOrderedMap {
public:
    using value_type = std::pair<const K, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    InsertionOrderedMap() = default;
    // The index points into the list: a copy would point into the original.
    InsertionOrderedMap(const InsertionOrderedMap&) = delete;
    InsertionOrderedMap& operator=(const InsertionOrderedMap&) = delete;
    InsertionOrderedMap(InsertionOrderedMap&&) = default;
    InsertionOrderedMap& operator=(InsertionOrderedMap&&) = default;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    iterator find(const K& key)
    {
        const auto at = index_.find(key);
        return at == index_.end() ? items_.end() : at->second;
    }
    const_iterator find(const K& key) const
    {
        const auto at = index_.find(key);
        return at == index_.end() ? items_.end() : const_iterator(at->second);
    }
    std::size_t count(const K& key) const { return index_.count(key); }

    V& at(const K& key) { return checked(key)->second; }
    const V& at(const K& key) const { return checked(key)->second; }

    // A new key goes to the end; an existing one keeps its place.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const K& key, Args&&... args)
    {
        if (const auto at = index_.find(key); at != index_.end()) return {at->second, false};
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        const iterator last = std::prev(items_.end());
        try {
            index_.emplace(key, last);
        } catch (...) {
            items_.pop_back();
            throw;
        }
        return {last, true};
    }
    std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }
    V& operator[](const K& key) { return try_emplace(key).first->second; }

    iterator erase(iterator pos)
    {
        index_.erase(pos->first);
        return items_.erase(pos);
    }
    std::size_t erase(const K& key)
    {
        const auto at = index_.find(key);
        if (at == index_.end()) return 0;
        items_.erase(at->second);
        index_.erase(at);
        return 1;
    }
    void clear()
    {
        index_.clear();
        items_.clear();
    }

private:
    iterator checked(const K& key) const
    {
        const auto at = index_.find(key);
        if (at == index_.end()) throw std::out_of_range("no entry under that key");
        return at->second;
    }

    std::list<value_type> items_;
    std::map<K, iterator> index_;
};

}  // namespace velmarth
