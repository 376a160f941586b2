package shapes

type List[T any] struct {
	head *node[T]
	Size int
}

type node[T any] struct {
	val  T
	next *node[T]
}

func (l *List[T]) Push(v T) *List[T] {
	l.head = &node[T]{val: v, next: l.head}
	l.Size++
	return l
}

func (l *List[T]) Front() T { return l.head.val }

func First[T any](xs []T) T { return xs[0] }

type Stringer interface{ String() string }

func Show[S Stringer](s S) string { return s.String() }

func Seq(yield func(int, Point) bool) {}

func generics() {
	var l List[int]
	l.Push(1).Push(2)
	_ = l.Size
	_ = l.Front()
	_ = First([]Point{{X: 1}}).Y
	for i, p := range Seq {
		_, _ = i, p.Y
	}
}
