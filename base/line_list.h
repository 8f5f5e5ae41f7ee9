// The line list: the text lines of the one bulletin being composed or imported, in memory.
//
// A doubly linked list of separately allocated lines, so that a line can be put before any
// other and any line removed without moving the rest.  One list per process (`line_list`).
// Invariants: following `next` from `head` visits every node once and ends at `tail`;
// following `prev` from `tail` visits them in reverse; `head->prev` and `tail->next` are null;
// `head` and `tail` are both null exactly when the list is empty.
// Ownership: the list owns its nodes and each node owns its `text` (a block of length + 1
// bytes); `remove_line` and `free_all_lines` release both.  There is no limit on the number or
// length of lines other than memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineNode {
    char *text;      // the line's characters, NUL-terminated; owned by the node; null until set
    int16_t length;  // number of characters in text
    LineNode *prev;  // line before, null for the first line
    LineNode *next;  // line after, null for the last line
};

struct LineList {
    LineNode *head;  // first line, null when empty
    LineNode *tail;  // last line, null when empty
};

// The program's one list; empty at program start.
extern LineList line_list;

LineNode *line_list_head();
LineNode *line_list_tail();

// A fresh node with every field zero or null, not yet in the list; null when no memory is left.
LineNode *new_line_node();

// Gives the node a copy of `length` bytes of `text` in a block of its own (length + 1 bytes,
// NUL-terminated) and sets its length.  Returns 1, or 0 when no memory is left (the node is
// then unchanged).  REQUIRES: the node has no text yet; 0 <= length <= INT16_MAX.
int set_line_text(LineNode *node, const char *text, int length);

// Links `node` in after / before `place` (a node of the list, or null when the list is empty)
// and returns `node`.  Inserting after `tail` appends; inserting before `head` prepends.
LineNode *insert_line_after(LineNode *node, LineNode *place);
LineNode *insert_line_before(LineNode *node, LineNode *place);

// Unlinks a node of the list and releases its text and the node itself.
void remove_line(LineNode *node);

// Releases every node and its text; the list is empty afterwards.
void free_all_lines();

// Test seam: when set, every allocation of the list (nodes and texts) goes through it, so a
// test can make memory run out at a chosen point.  Blocks are still released with free().
extern void *(*line_list_alloc_hook)(size_t size);
