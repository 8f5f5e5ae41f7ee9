// Finding the bulletins that hold a word or phrase: in the title, the author or the text,
// letters compared without regard to case in code page 437 (A to Z and the accented letters
// that have both cases), the stored bytes and the caller's typing alike being code page 437.
//
// One pass over the data file, in large sequential reads, notes the offset of every record
// that holds the phrase; one walk of the index, newest first, keeps the keys whose entries
// point at a noted offset.  So a killed bulletin (its record still in the file until a pack)
// never matches, and the hits come in the list's order.  Memory is the read buffer and the
// hits, never the file.  Nothing here touches the caller's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/index.h"

// The bulletins found, newest first (index keys, which stay the same across a pack).
struct SearchHits {
    std::vector<std::string> keys;
};

// Code page 437 text folded in place to the one case the search compares.
void search_fold(char* text, size_t length);

// 1 when `key` is among the hits.
int search_hits_hold(const SearchHits& hits, const char* key);

// Fills `hits` with the bulletins of the index that hold the phrase (folded by search_fold,
// not empty).  REQUIRES: the database lock held from before the call to its end, `data_fd`
// open for reading on the data file the index points into.  Moves the index's cursor.
void search_board(IndexFile* ix, int data_fd, const char* folded_phrase, SearchHits* hits);
