// The line list: linking, unlinking and releasing the lines of one bulletin.
//
// Every node and text block comes from list_alloc() and goes back with free(), so the test
// hook sees every allocation the list makes.  The list never frees a node it does not hold.
#include "base/line_list.h"

#include <cstdlib>
#include <cstring>

LineList line_list = {nullptr, nullptr};

void *(*line_list_alloc_hook)(size_t size) = nullptr;

namespace {

void *list_alloc(size_t size) {
    if (line_list_alloc_hook != nullptr) return line_list_alloc_hook(size);
    return std::malloc(size);
}

// The first node of an empty list is both its head and its tail.
LineNode *start_list_with(LineNode *node) {
    node->prev = nullptr;
    node->next = nullptr;
    line_list.head = node;
    line_list.tail = node;
    return node;
}

void release_node(LineNode *node) {
    std::free(node->text);
    std::free(node);
}

}  // namespace

LineNode *line_list_head() {
    return line_list.head;
}

LineNode *line_list_tail() {
    return line_list.tail;
}

LineNode *new_line_node() {
    LineNode *node = static_cast<LineNode *>(list_alloc(sizeof(LineNode)));
    if (node == nullptr) return nullptr;
    node->text = nullptr;
    node->length = 0;
    node->prev = nullptr;
    node->next = nullptr;
    return node;
}

int set_line_text(LineNode *node, const char *text, int length) {
    char *block = static_cast<char *>(list_alloc(static_cast<size_t>(length) + 1));
    if (block == nullptr) return 0;
    if (length > 0) std::memcpy(block, text, static_cast<size_t>(length));
    block[length] = '\0';
    node->text = block;
    node->length = static_cast<int16_t>(length);
    return 1;
}

LineNode *insert_line_after(LineNode *node, LineNode *place) {
    if (place == nullptr) return start_list_with(node);
    node->prev = place;
    node->next = place->next;
    place->next = node;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        line_list.tail = node;
    }
    return node;
}

LineNode *insert_line_before(LineNode *node, LineNode *place) {
    if (place == nullptr) return start_list_with(node);
    node->next = place;
    node->prev = place->prev;
    place->prev = node;
    if (node->prev != nullptr) {
        node->prev->next = node;
    } else {
        line_list.head = node;
    }
    return node;
}

void remove_line(LineNode *node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        line_list.head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        line_list.tail = node->prev;
    }
    release_node(node);
}

void free_all_lines() {
    LineNode *node = line_list.head;
    while (node != nullptr) {
        LineNode *next = node->next;
        release_node(node);
        node = next;
    }
    line_list.head = nullptr;
    line_list.tail = nullptr;
}
