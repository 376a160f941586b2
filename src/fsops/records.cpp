#include "fsops/fsops.h"

namespace qo::fsops {

using base::ReadField;
using base::RequireObject;

void Write(base::JsonSink& s, const Entry& v) {
  base::JsonObject o(s);
  o.Put("name", v.Name);
  o.Put("path", v.Path);
  o.Put("isDir", v.IsDir);
  o.Put("size", v.Size);
  o.Put("mtime", v.Mtime);
  o.Put("ext", v.Ext);
  o.Put("text", v.Text);
}

void to_json(Json& j, const Entry& v) { base::BuildJson(j, v); }

void from_json(const Json& j, Entry& v) {
  RequireObject(j, "entry");
  ReadField(j, "name", v.Name);
  ReadField(j, "path", v.Path);
  ReadField(j, "isDir", v.IsDir);
  ReadField(j, "size", v.Size);
  ReadField(j, "mtime", v.Mtime);
  ReadField(j, "ext", v.Ext);
  ReadField(j, "text", v.Text);
}

void Write(base::JsonSink& s, const FileDoc& v) {
  base::JsonObject o(s);
  o.Put("path", v.Path);
  o.Put("name", v.Name);
  o.Put("ext", v.Ext);
  o.Put("content", v.Content);
  o.Put("size", v.Size);
  o.Put("mtime", v.Mtime);
  o.Put("lineEnding", v.LineEnding);
  o.Put("readOnly", v.ReadOnly);
  o.Put("truncated", v.Truncated);
}

void to_json(Json& j, const FileDoc& v) { base::BuildJson(j, v); }

void from_json(const Json& j, FileDoc& v) {
  RequireObject(j, "file");
  ReadField(j, "path", v.Path);
  ReadField(j, "name", v.Name);
  ReadField(j, "ext", v.Ext);
  ReadField(j, "content", v.Content);
  ReadField(j, "size", v.Size);
  ReadField(j, "mtime", v.Mtime);
  ReadField(j, "lineEnding", v.LineEnding);
  ReadField(j, "readOnly", v.ReadOnly);
  ReadField(j, "truncated", v.Truncated);
}

void Write(base::JsonSink& s, const SaveResult& v) {
  base::JsonObject o(s);
  o.Put("path", v.Path);
  o.Put("size", v.Size);
  o.Put("mtime", v.Mtime);
  o.Put("written", v.Written);
}

void to_json(Json& j, const SaveResult& v) { base::BuildJson(j, v); }

void from_json(const Json& j, SaveResult& v) {
  RequireObject(j, "save result");
  ReadField(j, "path", v.Path);
  ReadField(j, "size", v.Size);
  ReadField(j, "mtime", v.Mtime);
  ReadField(j, "written", v.Written);
}

}  // namespace qo::fsops
