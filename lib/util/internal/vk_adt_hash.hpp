// Inspection of the fixed-size hash table's entries, for its tests: entry i's
// link record and its record (null outside 0..total_entry - 1). Not part of
// the installed interface; the layout behind it may change.
#pragma once

#include "adt_hash_tbl.h"

extern "C" {
ADT_HASH_NODE_T* adt_hash_entry(ADT_HASH_TBL hash_tbl, int i);
void* adt_hash_entry_data(ADT_HASH_TBL hash_tbl, int i);
}
