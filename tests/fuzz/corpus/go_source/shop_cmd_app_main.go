package main

import (
	ext "github.com/elsewhere/util"
	"example.com/nowhere/zzz"
	"example.com/shop/internal/util"
)

func main() {
	cfg, err := util.Parse("a")
	other, err := ext.Parse("b")
	_ = zzz.Parse
	x := 1
	{
		x := x + 1
		_ = x
	}
	util := util.Default
	_, _, _, _ = cfg, other, err, util
}
