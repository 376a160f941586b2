// Opinions and inline insertions inside the review store: the checks of
// their input and the bodies of the operations that save in the background,
// for job bodies that combine them and for tests. Every function here runs
// on the operation loop, from a job body (the checks run anywhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/model.h"
#include "review/store_internal.h"

namespace qo::review {

// Limits of what a reviewer types, in characters (code points).
inline constexpr size_t kMaxCommentChars = 2000;
inline constexpr size_t kMaxOpinionQuoteChars = 4000;
inline constexpr size_t kMaxSuggestChars = 4000;
inline constexpr size_t kMaxInsertChars = 4000;
// The highest version number that an opinion or insertion may name.
inline constexpr int64_t kMaxVersionNo = int64_t{1} << 30;

// Checks an opinion's input (ErrInvalid) and writes the normalised kind,
// member file and language back into p.
Result<void> validateOpinion(model::OpinionParams& p);
// Checks an insertion's input (ErrInvalid) and writes the normalised kind
// and origin back into p.
Result<void> validateRevision(model::RevisionParams& p);

Result<model::Opinion> addOpinion(StoreCore& s, const std::string& docID, model::OpinionParams p);
Result<model::Opinion> updateOpinion(StoreCore& s, const std::string& docID, const std::string& id,
                                     const std::string& comment, const std::string& suggest);
Result<model::Opinion> setStatus(StoreCore& s, const std::string& docID, const std::string& id,
                                 const std::string& status);
Result<model::Revision> addRevision(StoreCore& s, const std::string& docID,
                                    model::RevisionParams p);

}  // namespace qo::review
