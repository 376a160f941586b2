package shapes

type Inner struct{ Depth int }

func (in *Inner) Grow() int { return in.Depth }
func (in Inner) Peek() int  { return in.Depth }

type Outer struct {
	*Inner
	Label string
}

type Left struct{ Side int }
type Right struct{ Side int }

type Both struct {
	Left
	Right
}

type Shape interface {
	Area() float64
}

type Solid interface {
	Shape
	Volume() float64
}

type Base struct{ Serial int }

func (Base) Stamp() {}

type Copy Base

type Same = Base

type Point struct{ X, Y int }

type Loop1 struct{ Loop2 }
type Loop2 struct{ Loop1 }
type Self *Self

func promoted(o Outer, b Both, s Solid) {
	_ = o.Depth
	_ = o.Grow()
	_ = o.Peek()
	_ = b.Side
	_ = b.Left.Side
	_ = s.Area()
	_ = s.Volume()
	grow := (*Inner).Grow
	peek := Inner.Peek
	_, _ = grow, peek
	var c Copy
	_ = c.Serial
	c.Stamp()
	var same Same
	same.Stamp()
	var l Loop1
	_ = l.Loop2
}

func literals() []Point {
	pts := []Point{{X: 1, Y: 2}, {Y: 3}}
	byName := map[string]*Point{"a": {X: 4}}
	one := Point{X: 5}
	_ = byName["a"].Y
	_ = one
	return pts
}

func switches(v any, ch chan Point) {
	switch y := v.(type) {
	case *Inner:
		_ = y.Depth
	case Outer, Both:
		_ = y
	}
	select {
	case got := <-ch:
		_ = got.X
	case again, ok := <-ch:
		_, _ = again.Y, ok
	}
	for i, p := range literals() {
		_ = p.X + i
	}
	for n := range 3 {
		_ = n
	}
}
