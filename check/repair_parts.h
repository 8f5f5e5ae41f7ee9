// What the steps of the repair (check/repair.h) take from each other: the entries found in
// the old index and the records of the data file as the steps pass them on, and each step's
// entry point.  Nothing outside check/'s repair files includes it.
//
// Every step keeps the repair's invariants (check/repair.cpp): the caller holds the database
// lock exclusively, nothing changes before the copies are whole on the disk, and the data
// file is never written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check/repair.h"
#include "store/data_file.h"
#include "store/recovery.h"

namespace repair_part {

using Bytes = std::vector<uint8_t>;

// One entry as found in a node of the old file, with the rank of the place it was found:
// entries the tree reaches come first, in the tree's own order.
struct Salvaged {
    std::string key;
    int32_t offset;
    int64_t rank;
    bool unreachable;  // from a node the tree does not reach
    int64_t end;       // once chosen: the end of the whole record at offset
};

// The keys a node's entries lie between, by its parent's entries; empty: no bound.
struct KeyRange {
    std::string above;
    std::string below;
};

// The entries of the new index: key -> offset of its record in the data file.
using Chosen = std::map<std::string, int32_t>;

// One whole record of the data file, in file order, and the key it gets (-1 while none).
struct Dated {
    int64_t offset;
    int64_t end;
    int64_t key;
};

// The looks and notes the steps share (repair.cpp).
bool read_file(const char* path, Bytes* out);
int there(const std::string& path);           // 1 there, 0 not there (ENOENT), -1 cannot tell
std::string untold(const std::string& path);  // the refusal's sentence for a failed look
int64_t whole_record_end(BulletinReader* data, int64_t offset);  // or -1
void note(RepairReport* report, const std::string& key, const char* why);
// Nothing can be told: the copies made so far go again and report says why; false.
bool refuse_untold(const char* index_path, const std::string& why, RepairReport* report);

// Step 2, the copies (repair_copies.cpp).
bool keep_copies(const std::string& index_path, RepairReport* report);

// A pack cut short (repair_pack.cpp).
std::string pack_record_path(const std::string& index_path);
int pack_work_file_gone(const char* index_path, StoreStatus state, const RecoverReport& r,
                        std::string* unreadable);
// Sets the record of a pack whose old data file is gone aside, with the index's journal for a
// pack of the earlier kind; the new index's work file of one that writes its index whole goes.
bool set_aside_pack(const char* index_path, const RecoverReport& found, RepairReport* report);
bool keeps_where_the_pack_put_them(const RepairReport& report);
std::vector<Salvaged> where_the_pack_put_them(const std::vector<Salvaged>& entries,
                                              BulletinReader* data, int64_t data_size,
                                              RepairReport* report);

// Step 4, the salvage (repair_salvage.cpp).
bool in_range(const std::string& key, const KeyRange& range);
std::vector<Salvaged> salvage_entries(const Bytes& file, bool take_unreachable,
                                      RepairReport* report, std::vector<KeyRange>* lost);
std::vector<Salvaged> first_whole_per_key(const std::vector<Salvaged>& entries,
                                          BulletinReader* data, RepairReport* report);
Chosen choose_entries(const std::vector<Salvaged>& entries, BulletinReader* data,
                      RepairReport* report);
int index_lost(bool index_there, const Bytes& index);

// Step 5, the rebuild from the data file (repair_rebuild.cpp).
std::vector<Dated> records_in_file_order(BulletinReader* data, int64_t data_size, int64_t* unread);
Chosen rebuild_from_data(const std::vector<Salvaged>& entries, BulletinReader* data,
                         int64_t data_size, RepairReport* report);
void reindex_lost_ranges(const std::vector<KeyRange>& lost, BulletinReader* data, int64_t data_size,
                         Chosen* chosen, RepairReport* report);

// The new index put in place (repair_place.cpp).
bool remove_stale_work_files(const char* index_path, RepairReport* report);
bool replace_index(const std::string& index_path, const Chosen& chosen, RepairReport* report);

}  // namespace repair_part
