// JSON forms of the records that reach the page.
#include "codeindex/codeindex.h"

namespace qo::codeindex {

using base::PutOmitEmpty;

namespace {

void putLocation(Json& j, const Location& v) {
  j["file"] = v.File;
  j["rel"] = v.Rel;
  j["line"] = v.Line;
  j["column"] = v.Column;
  j["end_line"] = v.EndLine;
  j["end_column"] = v.EndColumn;
  PutOmitEmpty(j, "name", v.Name);
  PutOmitEmpty(j, "kind", v.Kind);
  PutOmitEmpty(j, "package", v.Package);
}

}  // namespace

void to_json(Json& j, const Location& v) {
  j = Json::object();
  putLocation(j, v);
}

void to_json(Json& j, const Symbol& v) {
  j = Json::object();
  PutOmitEmpty(j, "id", v.ID);
  putLocation(j, v);
}

void to_json(Json& j, const ReferenceResult& v) {
  j = Json::object();
  j["definition"] = v.Definition;
  if (v.References.empty()) {
    j["references"] = nullptr;
  } else {
    j["references"] = v.References;
  }
}

void to_json(Json& j, const FileInfo& v) {
  j = Json::object();
  j["path"] = v.Path;
  j["rel"] = v.Rel;
  j["name"] = v.Name;
  PutOmitEmpty(j, "package", v.Package);
  j["lines"] = v.Lines;
  j["size"] = v.Size;
}

void to_json(Json& j, const Summary& v) {
  j = Json::object();
  j["root"] = v.Root;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  PutOmitEmpty(j, "go_mod", v.GoMod);
  if (v.Files.empty()) {
    j["files"] = nullptr;
  } else {
    j["files"] = v.Files;
  }
  j["package_count"] = v.PackageCount;
  j["symbol_count"] = v.SymbolCount;
  j["reference_count"] = v.ReferenceCount;
  j["built_at"] = v.BuiltAt;
  j["duration_ms"] = v.DurationMs;
  PutOmitEmpty(j, "warnings", v.Warnings);
}

}  // namespace qo::codeindex
