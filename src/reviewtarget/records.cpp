#include "reviewtarget/reviewtarget.h"

namespace qo::reviewtarget {

void to_json(Json& j, const File& f) {
  j = Json::object();
  j["path"] = f.Path;
  j["rel"] = f.Rel;
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["mtime"] = f.Mtime;
}

void from_json(const Json& j, File& f) {
  base::RequireObject(j, "file");
  base::ReadField(j, "path", f.Path);
  base::ReadField(j, "rel", f.Rel);
  base::ReadField(j, "name", f.Name);
  base::ReadField(j, "size", f.Size);
  base::ReadField(j, "mtime", f.Mtime);
}

void to_json(Json& j, const Target& t) {
  j = Json::object();
  j["kind"] = t.Kind;
  j["id"] = t.ID;
  j["root"] = t.Root;
  j["name"] = t.Name;
  base::PutOmitEmpty(j, "go_mod", t.GoMod);
  base::PutOmitEmpty(j, "files", t.Files);
}

void from_json(const Json& j, Target& t) {
  base::RequireObject(j, "target");
  base::ReadField(j, "kind", t.Kind);
  base::ReadField(j, "id", t.ID);
  base::ReadField(j, "root", t.Root);
  base::ReadField(j, "name", t.Name);
  base::ReadField(j, "go_mod", t.GoMod);
  base::ReadField(j, "files", t.Files);
}

}  // namespace qo::reviewtarget
