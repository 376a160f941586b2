// The Go parser and the checker over any source: a tree (or none, past the
// budget), every node inside the text, every identifier's name the text at
// its place, and a check of the package that ends, whatever the errors. The
// input is cut at NUL bytes into the files of one package.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codeindex/checker.h"
#include "codeindex/syntax.h"
#include "fuzz.h"

namespace {

namespace syntax = qo::codeindex::syntax;

void checkTree(const syntax::File& f) {
  const size_t size = f.src.size();
  f.arena.ForEach([&](const syntax::Node& n) {
    QO_FUZZ_CHECK(n.pos <= n.end);
    QO_FUZZ_CHECK(n.end <= size);
  });
  for (const syntax::Node* id : f.idents) {
    QO_FUZZ_CHECK(id->kind == syntax::K::Ident);
    QO_FUZZ_CHECK(std::string_view(f.src).substr(id->pos, id->name.size()) == id->name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  std::string_view data(reinterpret_cast<const char*>(p), n);
  std::vector<std::unique_ptr<syntax::File>> files;
  std::vector<syntax::File*> group;
  for (size_t at = 0; at <= data.size() && files.size() < 4;) {
    size_t cut = data.find('\0', at);
    if (cut == std::string_view::npos) cut = data.size();
    auto f = syntax::Parse(std::string(data.substr(at, cut - at)));
    QO_FUZZ_CHECK(f != nullptr);
    if (f->parsed) {
      checkTree(*f);
      group.push_back(f.get());
    }
    files.push_back(std::move(f));
    at = cut + 1;
  }
  auto arena = qo::codeindex::check::CheckPackage(group);
  QO_FUZZ_CHECK(arena != nullptr);
  // What an identifier is found to define or use is an object of its own
  // name, declared in one of the files.
  for (const syntax::File* f : group) {
    for (const syntax::Node* id : f->idents) {
      for (const auto* o : {id->def, id->use}) {
        if (o == nullptr) continue;
        QO_FUZZ_CHECK(o->file < static_cast<int>(group.size()));
        if (id->def == o) QO_FUZZ_CHECK(o->name == id->name);
      }
    }
  }
  return 0;
}
