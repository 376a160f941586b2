#include "fsops/fsops.h"

namespace qo::fsops {

using base::ReadField;
using base::RequireObject;

void to_json(Json& j, const Entry& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["isDir"] = v.IsDir;
  j["size"] = v.Size;
  j["mtime"] = v.Mtime;
  j["ext"] = v.Ext;
  j["text"] = v.Text;
}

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

void to_json(Json& j, const FileDoc& v) {
  j = Json::object();
  j["path"] = v.Path;
  j["name"] = v.Name;
  j["ext"] = v.Ext;
  j["content"] = v.Content;
  j["size"] = v.Size;
  j["mtime"] = v.Mtime;
  j["lineEnding"] = v.LineEnding;
  j["readOnly"] = v.ReadOnly;
  j["truncated"] = v.Truncated;
}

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

void to_json(Json& j, const SaveResult& v) {
  j = Json::object();
  j["path"] = v.Path;
  j["size"] = v.Size;
  j["mtime"] = v.Mtime;
  j["written"] = v.Written;
}

void from_json(const Json& j, SaveResult& v) {
  RequireObject(j, "save result");
  ReadField(j, "path", v.Path);
  ReadField(j, "size", v.Size);
  ReadField(j, "mtime", v.Mtime);
  ReadField(j, "written", v.Written);
}

}  // namespace qo::fsops
