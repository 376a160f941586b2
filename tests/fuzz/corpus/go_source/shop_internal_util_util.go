package util

// Config is what Parse returns.
type Config struct {
	Name string
}

const Version = "1"

var Default = Config{Name: "default"}

func Parse(s string) (*Config, error) {
	return &Config{Name: clean(s)}, nil
}
