// The store tests' way into the loop core: the save worker to hold or wait
// for, whether a document is cached, and a shorter close limit.
#pragma once

#include <chrono>
#include <string_view>

#include "review/store_internal.h"

namespace qo::review {

struct StoreCoreTestAccess {
  static SaveWorker& Saver(StoreCore& s) { return s.saver_; }
  // Without touching the document's last use.
  static bool IsCached(const StoreCore& s, std::string_view docID) {
    return s.docs_.contains(model::DocKey(docID));
  }
  static void SetCloseLimit(StoreCore& s, std::chrono::milliseconds d) { s.closeLimit_ = d; }
};

}  // namespace qo::review
