// The JSON names a header declares against without the JSON library's
// complete types: the value type and the sink through which a record writes
// itself. A header that only takes or returns them by reference, or declares a
// record's to_json/from_json, includes this; a source file that builds, reads
// or copies JSON includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qo::base {

// Key order matters in every file and reply we write.
using Json = nlohmann::ordered_json;

class JsonSink;

}  // namespace qo::base
