// plugin_list.h -- what the property-store registries share: a list of
// plug-in records (newest first) in nodes from the allocation hooks, and
// the walk over the words of a store-list option such as "auxprop_plugin".
#pragma once

#include <cctype>
#include <cstring>

#include "alloc.h"

namespace velkor {

template <typename Plug>
class PluginList {
  public:
    // Put plug at the head; false when no node can be had.
    bool push(const Plug *plug) noexcept {
        auto *node = alloc_zeroed<Node>();
        if (!node) return false;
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

  private:
    struct Node {
        Node *next;
        const Plug *plug;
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
