// The line list's links: first node, insertion at both ends and in the middle, removal of
// head, tail, middle and the only node, emptying, and running out of memory.
#include "base/line_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns a node that is not yet in the list, so the caller must insert it for TearDown to free
// it. The checks are EXPECT and not ASSERT because gtest's ASSERT macros only compile in functions
// that return void.
LineNode *make_line(const char *text) {
    LineNode *node = new_line_node();
    EXPECT_NE(node, nullptr);
    EXPECT_EQ(set_line_text(node, text, static_cast<int>(std::strlen(text))), 1);
    return node;
}

// Walks the list both ways and checks that the two walks agree and end where they must.
std::vector<std::string> texts_checked() {
    std::vector<std::string> forward;
    LineNode *last = nullptr;
    for (LineNode *n = line_list_head(); n != nullptr; n = n->next) {
        // On the first pass last is still null, so this also proves that the head has no
        // predecessor.
        EXPECT_EQ(n->prev, last);
        EXPECT_EQ(static_cast<size_t>(n->length), std::strlen(n->text));
        forward.emplace_back(n->text);
        last = n;
    }
    // With an empty list the loop never runs and last stays null, so the tail must be null too.
    EXPECT_EQ(line_list_tail(), last);
    std::vector<std::string> backward;
    for (LineNode *n = line_list_tail(); n != nullptr; n = n->prev) backward.emplace_back(n->text);
    // For a, b, c the backward walk collects c, b, a; reading it in reverse must give the forward
    // order, which a wrong prev link would break.
    EXPECT_EQ(std::vector<std::string>(backward.rbegin(), backward.rend()), forward);
    return forward;
}

using Texts = std::vector<std::string>;

// The list and the allocation hook are global, so whatever one test leaves behind would be seen by
// the next. TearDown runs even when an ASSERT ends a test early.
class LineListTest : public ::testing::Test {
   protected:
    void TearDown() override {
        free_all_lines();
        line_list_alloc_hook = nullptr;
    }
};

TEST_F(LineListTest, NewNodeIsBlankAndOutsideTheList) {
    LineNode *node = new_line_node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text, nullptr);
    EXPECT_EQ(node->length, 0);
    EXPECT_EQ(node->prev, nullptr);
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(line_list_head(), nullptr);
    EXPECT_EQ(line_list_tail(), nullptr);
    insert_line_after(node, nullptr);  // handed to the list so TearDown frees it
}

TEST_F(LineListTest, FirstNodeIsHeadAndTailWhicheverInsertIsUsed) {
    for (bool before : {false, true}) {
        LineNode *node = make_line("one");
        // A stale link on the new node must not leak into the list.
        node->prev = node->next = node;
        // The list is empty on each pass, so the neighbour handed to either insert is null.
        LineNode *got = before ? insert_line_before(node, line_list_tail())
                               : insert_line_after(node, line_list_tail());
        EXPECT_EQ(got, node);
        EXPECT_EQ(line_list_head(), node);
        EXPECT_EQ(line_list_tail(), node);
        EXPECT_EQ(texts_checked(), Texts({"one"}));
        // Without this the second pass would insert next to the first pass's node and no longer
        // test an empty list.
        free_all_lines();
    }
}

TEST_F(LineListTest, InsertAfterTailAppendsAndBeforeHeadPrepends) {
    insert_line_after(make_line("b"), line_list_tail());
    LineNode *c = insert_line_after(make_line("c"), line_list_tail());
    EXPECT_EQ(line_list_tail(), c);
    LineNode *a = insert_line_before(make_line("a"), line_list_head());
    EXPECT_EQ(line_list_head(), a);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(texts_checked(), Texts({"a", "b", "c"}));
}

TEST_F(LineListTest, InsertInTheMiddleRelinksBothNeighbours) {
    LineNode *a = insert_line_after(make_line("a"), line_list_tail());
    LineNode *d = insert_line_after(make_line("d"), line_list_tail());
    // The list goes from a, d to a, b, d and then to a, b, c, d. The first insert must also
    // correct d's prev, and the second b's next.
    insert_line_after(make_line("b"), a);
    insert_line_before(make_line("c"), d);
    EXPECT_EQ(line_list_head(), a);
    EXPECT_EQ(line_list_tail(), d);
    EXPECT_EQ(texts_checked(), Texts({"a", "b", "c", "d"}));
}

TEST_F(LineListTest, RemovingEachPositionKeepsTheLinks) {
    struct Case {
        const char *name;
        int victim;  // position from head, 0-based
        Texts left;
    };
    const Case cases[] = {
        {"head", 0, {"b", "c"}},
        {"middle", 1, {"a", "c"}},
        {"tail", 2, {"a", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LineNode *nodes[3];
        const char *texts[3] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i)
            nodes[i] = insert_line_after(make_line(texts[i]), line_list_tail());
        remove_line(nodes[c.victim]);
        EXPECT_EQ(texts_checked(), c.left);
        // With victim 0, b becomes the head and must not still point back at a; with victim 2, b
        // becomes the tail and must not point on to c.
        EXPECT_EQ(line_list_head()->prev, nullptr);
        EXPECT_EQ(line_list_tail()->next, nullptr);
        free_all_lines();
    }
}

TEST_F(LineListTest, RemovingTheOnlyNodeEmptiesTheListAndItRestarts) {
    LineNode *only = insert_line_after(make_line("x"), line_list_tail());
    remove_line(only);
    EXPECT_EQ(line_list_head(), nullptr);
    EXPECT_EQ(line_list_tail(), nullptr);
    // The head is null again here, so this insert must set both head and tail as for a first node.
    insert_line_before(make_line("y"), line_list_head());
    EXPECT_EQ(texts_checked(), Texts({"y"}));
}

TEST_F(LineListTest, FreeAllLinesEmptiesAndTheNextAppendStartsAFreshList) {
    for (int i = 0; i < 100; ++i) insert_line_after(make_line("line"), line_list_tail());
    free_all_lines();
    EXPECT_EQ(line_list_head(), nullptr);
    EXPECT_EQ(line_list_tail(), nullptr);
    free_all_lines();  // emptying an empty list is harmless
    LineNode *fresh = insert_line_after(make_line("new"), line_list_tail());
    // A tail left over from the freed nodes would show up here as a non-null prev.
    EXPECT_EQ(fresh->prev, nullptr);
    EXPECT_EQ(fresh->next, nullptr);
    EXPECT_EQ(texts_checked(), Texts({"new"}));
}

TEST_F(LineListTest, TextIsAnOwnedCopyAndAnEmptyLineHasLengthZero) {
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, d, e
    // and f would be read as part of \xff. The length is 3 + 1 + 3 = 7 bytes.
    char source[] =
        "abc\xff"
        "def";
    LineNode *node = insert_line_after(make_line(source), line_list_tail());
    source[0] = 'Z';
    EXPECT_STREQ(node->text,
                 "abc\xff"
                 "def");
    EXPECT_EQ(node->length, 7);
    LineNode *empty = insert_line_after(make_line(""), line_list_tail());
    // An empty line has a text of its own, just the terminator, unlike a new node whose text is
    // null.
    ASSERT_NE(empty->text, nullptr);
    EXPECT_STREQ(empty->text, "");
    EXPECT_EQ(empty->length, 0);
    // Only `length` bytes are copied, whatever follows them.
    LineNode *part = new_line_node();
    ASSERT_EQ(set_line_text(part, "abcdef", 3), 1);
    insert_line_after(part, line_list_tail());
    // Three bytes were copied from the middle of a longer string, so the match also proves that a
    // terminator was added.
    EXPECT_STREQ(part->text, "abc");
}

void *no_memory(size_t) {
    return nullptr;
}

TEST_F(LineListTest, OutOfMemoryIsReportedAndLeavesTheListAlone) {
    insert_line_after(make_line("kept"), line_list_tail());
    // Allocated before the hook is set, since afterwards no node could be had to try set_line_text
    // on.
    LineNode *spare = new_line_node();
    ASSERT_NE(spare, nullptr);
    line_list_alloc_hook = no_memory;
    EXPECT_EQ(new_line_node(), nullptr);
    EXPECT_EQ(set_line_text(spare, "text", 4), 0);
    EXPECT_EQ(spare->text, nullptr);
    EXPECT_EQ(spare->length, 0);
    line_list_alloc_hook = nullptr;
    // This node was never inserted, so free_all_lines would not reach it; its text is still null,
    // so the node is all there is to free.
    std::free(spare);
    EXPECT_EQ(texts_checked(), Texts({"kept"}));
}

}  // namespace
