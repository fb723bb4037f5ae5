/* SPDX-License-Identifier: MIT */
// plugin_list.h -- the one registry type of the library, shared by the
// server and client mechanism registries, the property stores and the
// canonicalisers: a list of plug-in records (newest first), each with the
// name it was registered under and the fields its registry keeps beside
// it, in entries from the allocation hooks; and the walk over the words of
// a store-list option such as "auxprop_plugin".
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>

#include "alloc.h"

// Name node of the mechanism-name lists (names are not owned).
struct mechanism_name_node {
    const char *name;
    mechanism_name_node *next;
};

namespace velkor {

struct NoFields {};

// A zero-filled PluginList is an empty one (statics, zero-filled records).
template <typename Plug, typename Fields = NoFields>
class PluginList {
  public:
    // One registered record; plugname lies in the entry's own block.
    struct Entry : Fields {
        Entry *next;
        const Plug *plug;
        const char *plugname;  // nullptr when registered without a name
    };

    // Put plug, registered under name, at the head; the new entry (its
    // registry fields zero), or nullptr when none can be had.  The name is
    // copied into the entry.
    Entry *push(const Plug *plug, const char *name = "") noexcept {
        const size_t size = name ? std::strlen(name) + 1 : 0;
        auto *entry = static_cast<Entry *>(mem_alloc(sizeof(Entry) + size));
        if (!entry) return nullptr;
        std::memset(entry, 0, sizeof(Entry));
        if (name) {
            char *copy = reinterpret_cast<char *>(entry + 1);
            std::memcpy(copy, name, size);
            entry->plugname = copy;
        }
        entry->plug = plug;
        entry->next = head_;
        head_ = entry;
        ++size_;
        return entry;
    }
    // Empty the list, handing every entry to release(entry) before it is freed.
    template <typename Fn>
    void clear(Fn release) noexcept {
        Entry *entry = head_;
        head_ = nullptr;
        size_ = 0;
        while (entry) {
            Entry *next = entry->next;
            release(*entry);
            mem_free(entry);
            entry = next;
        }
    }
    void swap(PluginList &other) noexcept {
        Entry *head = head_;
        int size = size_;
        head_ = other.head_;
        size_ = other.size_;
        other.head_ = head;
        other.size_ = size;
    }

    // The newest entry (walk on through next), nullptr when empty.
    Entry *head() const noexcept { return head_; }
    int size() const noexcept { return size_; }

    template <typename Fn>
    void each(Fn fn) const noexcept {
        for (const Entry *entry = head_; entry; entry = entry->next) fn(entry->plug);
    }
    // fn(plug, registered name) for each record, newest first.
    template <typename Fn>
    void each_named(Fn fn) const noexcept {
        for (const Entry *entry = head_; entry; entry = entry->next)
            fn(entry->plug, entry->plugname);
    }
    // The newest record for which pred(plug, registered name) holds, or nullptr.
    template <typename Pred>
    const Plug *find(Pred pred) const noexcept {
        for (const Entry *entry = head_; entry; entry = entry->next)
            if (pred(entry->plug, entry->plugname)) return entry->plug;
        return nullptr;
    }

    // Mechanism registries: whether any mechanism's idle operation asks for
    // the connection (or, without one, for the library) to be kept busy.
    template <typename Conn, typename Params>
    int idle(Conn *conn, Params *params) const noexcept {
        for (const Entry *entry = head_; entry; entry = entry->next) {
            const Plug *plug = entry->plug;
            if (plug && plug->idle && plug->idle(plug->glob_context, conn, params)) return 1;
        }
        return 0;
    }
    // Mechanism registries: the plug-in and mechanism name of a connection's
    // chosen mechanism; SASL_NOTDONE while none is chosen.
    static int chosen_names(const Entry *chosen, const char **plugname,
                            const char **mech_name) noexcept {
        if (!chosen) return SASL_NOTDONE;
        *plugname = chosen->plugname;
        *mech_name = chosen->plug->mech_name;
        return SASL_OK;
    }
    // Mechanism registries: the mechanism names, oldest first, in nodes from
    // the hooks; nullptr when the list is empty or memory runs out.
    mechanism_name_node *names() const noexcept {
        mechanism_name_node *list = nullptr;
        for (const Entry *entry = head_; entry; entry = entry->next) {
            auto *node = alloc_zeroed<mechanism_name_node>();
            if (!node) {
                while (list) {
                    mechanism_name_node *next = list->next;
                    mem_free(list);
                    list = next;
                }
                return nullptr;
            }
            node->name = entry->plug->mech_name;
            node->next = list;
            list = node;
        }
        return list;
    }

  private:
    Entry *head_;
    int size_;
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
