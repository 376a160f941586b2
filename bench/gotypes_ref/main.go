// The reference for the code index's memory: the same files parsed with
// go/parser and checked one package at a time with go/types, every import an
// empty package, the definitions and uses of every package kept until the end
// (as an index keeps them).
//
//	go build -o gotypes_ref main.go && ./gotypes_ref [-switches] ROOT LISTFILE
//
// LISTFILE holds one slash-separated path relative to ROOT per line, in the
// order the index reads them. With -switches it prints instead what go/types
// says of every type switch's variable, for comparing answers with the index:
// a line "header REL OFFSET" for each header's name that has a variable
// ("unchecked" instead where go/types did not check the switch), then "use
// REL OFFSET DEFREL DEFOFFSET" for each use of a clause's variable (whose
// place is the header's name).
package main

import (
	"bufio"
	"flag"
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"go/types"
	"os"
	"path"
	"path/filepath"
	"runtime"
	"sort"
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
	switches := flag.Bool("switches", false, "print the type switch variables' definitions and uses")
	flag.Parse()
	if flag.NArg() != 2 {
		fmt.Fprintln(os.Stderr, "usage: gotypes_ref [-switches] ROOT LISTFILE")
		os.Exit(2)
	}
	root := flag.Arg(0)
	list, err := os.Open(flag.Arg(1))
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
		if *switches {
			info.Implicits = map[ast.Node]types.Object{}
		}
		conf := types.Config{Importer: emptyImporter{}, Error: func(error) {}, FakeImportC: true}
		conf.Check(strings.TrimPrefix(g.folder+"/"+g.name, "/"), fset, g.files, info)
		if *switches {
			printSwitches(fset, g.files, info)
			continue
		}
		defs += len(info.Defs)
		uses += len(info.Uses)
		infos = append(infos, info)
	}
	if *switches {
		return
	}
	runtime.KeepAlive(infos)
	fmt.Printf("packages=%d defs=%d uses=%d\n", len(groups), defs, uses)
}

// place is the file (as listed) and byte offset of a position, line
// directives left aside as the index leaves them.
func place(fset *token.FileSet, p token.Pos) string {
	at := fset.PositionFor(p, false)
	return fmt.Sprintf("%s %d", at.Filename, at.Offset)
}

func printSwitches(fset *token.FileSet, files []*ast.File, info *types.Info) {
	clauseVars := map[types.Object]bool{}
	for _, f := range files {
		ast.Inspect(f, func(n ast.Node) bool {
			ts, ok := n.(*ast.TypeSwitchStmt)
			if !ok {
				return true
			}
			declared := 0
			for _, c := range ts.Body.List {
				if obj := info.Implicits[c]; obj != nil {
					clauseVars[obj] = true
					declared++
				}
			}
			if as, ok := ts.Assign.(*ast.AssignStmt); ok && len(as.Lhs) == 1 {
				if id, ok := as.Lhs[0].(*ast.Ident); ok && id.Name != "_" {
					// go/types passes over a switch whose operand has no
					// type (one from an empty import, say): nothing to compare.
					kind := "header"
					if declared == 0 && len(ts.Body.List) > 0 {
						kind = "unchecked"
					}
					fmt.Printf("%s %s\n", kind, place(fset, id.Pos()))
				}
			}
			return true
		})
	}
	var uses []string
	for id, obj := range info.Uses {
		if clauseVars[obj] {
			uses = append(uses, fmt.Sprintf("use %s %s", place(fset, id.Pos()), place(fset, obj.Pos())))
		}
	}
	sort.Strings(uses)
	for _, u := range uses {
		fmt.Println(u)
	}
}
