// A document with every kind of record, for the repository tests.
#pragma once

#include <string>

#include "model/model.h"

namespace qo::reviewfile::testing {

// Texts that appear only inside the sealed record files of sampleDoc.
inline constexpr const char* kSecretComment = "这段的论证跳步了，请补上推导 #7f3a";
inline constexpr const char* kSecretReason = "按批注补写推导过程 #91c2";
inline constexpr const char* kSecretInsert = "插入的一句话 #55e0";

// One opinion with a thread, one insertion, a released version 1 and an
// in-review version 2 (both with text), one batch and one proposal.
model::Doc sampleDoc(const std::string& docID);

}  // namespace qo::reviewfile::testing
