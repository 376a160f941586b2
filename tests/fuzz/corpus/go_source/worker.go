// Package pool runs jobs on a fixed number of goroutines.
package pool

import (
	"context"
	"errors"
	"fmt"
	"sync"
	"time"
)

type State int

const (
	Idle State = iota
	Running
	Stopped
)

func (s State) String() string {
	switch s {
	case Idle:
		return "idle"
	case Running:
		return "running"
	default:
		return fmt.Sprintf("state(%d)", int(s))
	}
}

type Job[T any] struct {
	ID   int    `json:"id"`
	Name string `json:"name,omitempty"`
	Run  func(context.Context) (T, error)
}

type Pool[T any] struct {
	mu      sync.Mutex
	state   State
	jobs    chan Job[T]
	results map[int]T
	errs    []error
}

var ErrStopped = errors.New("pool: stopped")

func New[T any](n int) *Pool[T] {
	p := &Pool[T]{jobs: make(chan Job[T], n), results: map[int]T{}}
	for i := 0; i < n; i++ {
		go p.loop(i)
	}
	return p
}

func (p *Pool[T]) loop(worker int) {
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
outer:
	for {
		select {
		case j, ok := <-p.jobs:
			if !ok {
				break outer
			}
			v, err := j.Run(ctx)
			p.mu.Lock()
			if err != nil {
				p.errs = append(p.errs, fmt.Errorf("job %d on %d: %w", j.ID, worker, err))
			} else {
				p.results[j.ID] = v
			}
			p.mu.Unlock()
		case <-ctx.Done():
			return
		}
	}
}

func (p *Pool[T]) Submit(j Job[T]) (err error) {
	defer func() {
		if r := recover(); r != nil {
			err = ErrStopped
		}
	}()
	p.jobs <- j
	return nil
}

func Sum[N ~int | ~float64](xs ...N) (total N) {
	for _, x := range xs {
		total += x
	}
	return
}

func describe(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "nil"
	case int, int64:
		return fmt.Sprint("int ", x)
	case fmt.Stringer:
		return x.String()
	case []byte:
		return string(x[:len(x)/2])
	}
	return "?"
}
