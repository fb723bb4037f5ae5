// plugin_list.h -- the registry the property stores and the canonicalisers
// share: a list of plug-in records (newest first), each with the name it
// was registered under, in nodes from the allocation hooks; and the walk
// over the words of a store-list option such as "auxprop_plugin".
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>

#include "alloc.h"

namespace velkor {

template <typename Plug>
class PluginList {
  public:
    // Put plug, registered under name, at the head; false when no node
    // can be had.  The name is copied into the node.
    bool push(const Plug *plug, const char *name = "") noexcept {
        const size_t len = std::strlen(name);
        auto *node = static_cast<Node *>(mem_alloc(offsetof(Node, name) + len + 1));
        if (!node) return false;
        std::memcpy(node->name, name, len + 1);
        node->plug = plug;
        node->next = head_;
        head_ = node;
        return true;
    }
    // Empty the list, handing every record to release(plug) on the way.
    template <typename Fn>
    void clear(Fn release) noexcept {
        Node *node = head_;
        head_ = nullptr;
        while (node) {
            Node *next = node->next;
            release(node->plug);
            mem_free(node);
            node = next;
        }
    }
    template <typename Fn>
    void each(Fn fn) const noexcept {
        for (const Node *node = head_; node; node = node->next) fn(node->plug);
    }
    // fn(plug, registered name) for each record, newest first.
    template <typename Fn>
    void each_named(Fn fn) const noexcept {
        for (const Node *node = head_; node; node = node->next)
            fn(node->plug, static_cast<const char *>(node->name));
    }
    // The newest record for which pred(plug, registered name) holds, or nullptr.
    template <typename Pred>
    const Plug *find(Pred pred) const noexcept {
        for (const Node *node = head_; node; node = node->next)
            if (pred(node->plug, static_cast<const char *>(node->name))) return node->plug;
        return nullptr;
    }

  private:
    struct Node {
        Node *next;
        const Plug *plug;
        char name[1];  // NUL-terminated, as long as the allocation allows
    };
    Node *head_ = nullptr;
};

// Call fn(word) for each white-space separated word of text, in order, on
// a private copy.  False when the copy cannot be made.
template <typename Fn>
bool for_each_word(const char *text, Fn fn) noexcept {
    size_t len = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc(len + 1));
    if (!copy) return false;
    std::memcpy(copy, text, len + 1);
    char *p = copy;
    while (*p) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        char *word = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p) *p++ = '\0';
        fn(static_cast<const char *>(word));
    }
    mem_free(copy);
    return true;
}

}  // namespace velkor
