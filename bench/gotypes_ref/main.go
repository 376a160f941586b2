// The reference for the code index's memory: the same files parsed with
// go/parser and checked one package at a time with go/types, every import an
// empty package, the definitions and uses of every package kept until the end
// (as an index keeps them).
//
//	go build -o gotypes_ref main.go && ./gotypes_ref ROOT LISTFILE
//
// LISTFILE holds one slash-separated path relative to ROOT per line, in the
// order the index reads them.
package main

import (
	"bufio"
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"go/types"
	"os"
	"path"
	"path/filepath"
	"runtime"
	"strings"
)

type emptyImporter struct{}

func (emptyImporter) Import(p string) (*types.Package, error) {
	name := path.Base(p)
	if name == "." || name == "/" {
		name = p
	}
	pkg := types.NewPackage(p, name)
	pkg.MarkComplete()
	return pkg, nil
}

type group struct {
	folder, name string
	files        []*ast.File
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: gotypes_ref ROOT LISTFILE")
		os.Exit(2)
	}
	root := os.Args[1]
	list, err := os.Open(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fset := token.NewFileSet()
	var groups []*group
	byKey := map[string]*group{}
	sc := bufio.NewScanner(list)
	for sc.Scan() {
		rel := sc.Text()
		if rel == "" {
			continue
		}
		src, err := os.ReadFile(filepath.Join(root, filepath.FromSlash(rel)))
		if err != nil {
			continue
		}
		f, _ := parser.ParseFile(fset, rel, src,
			parser.ParseComments|parser.AllErrors|parser.SkipObjectResolution)
		if f == nil || f.Name == nil {
			continue
		}
		folder := path.Dir(rel)
		if folder == "." {
			folder = ""
		}
		key := folder + "\x00" + f.Name.Name
		g := byKey[key]
		if g == nil {
			g = &group{folder: folder, name: f.Name.Name}
			byKey[key] = g
			groups = append(groups, g)
		}
		g.files = append(g.files, f)
	}
	var infos []*types.Info
	defs, uses := 0, 0
	for _, g := range groups {
		info := &types.Info{
			Defs: map[*ast.Ident]types.Object{},
			Uses: map[*ast.Ident]types.Object{},
		}
		conf := types.Config{Importer: emptyImporter{}, Error: func(error) {}, FakeImportC: true}
		conf.Check(strings.TrimPrefix(g.folder+"/"+g.name, "/"), fset, g.files, info)
		defs += len(info.Defs)
		uses += len(info.Uses)
		infos = append(infos, info)
	}
	runtime.KeepAlive(infos)
	fmt.Printf("packages=%d defs=%d uses=%d\n", len(groups), defs, uses)
}
