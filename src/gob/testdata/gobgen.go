// Writes gob streams with Go's own encoder for the decoder tests:
// records.gob (a full record, then an all-zero one) and iface.gob (a record
// whose interface field holds a registered concrete type).
package main

import (
	"encoding/gob"
	"os"
	"path/filepath"
)

type Inner struct {
	A int
	B string
}

type Rec struct {
	U     uint64
	I     int
	Neg   int32
	F     float64
	B     bool
	S     string
	Bs    []byte
	Arr   [3]uint16
	Sl    []Inner
	P     *Inner
	M     map[string][]byte
	Extra map[int]Inner
	Any   interface{}
	Last  string
}

func write(path string, recs ...Rec) {
	f, err := os.Create(path)
	if err != nil {
		panic(err)
	}
	defer f.Close()
	enc := gob.NewEncoder(f)
	for _, r := range recs {
		if err := enc.Encode(r); err != nil {
			panic(err)
		}
	}
}

func main() {
	dir := os.Args[1]
	gob.Register(Inner{})
	full := Rec{
		U: 1<<64 - 1, I: -5, Neg: -2147483648, F: 2.5, B: true, S: "héllo",
		Bs: []byte{0, 1, 255}, Arr: [3]uint16{7, 0, 65535},
		Sl: []Inner{{1, "x"}, {}, {-1, ""}}, P: &Inner{A: 42, B: "p"},
		M:     map[string][]byte{"k": []byte("v")},
		Extra: map[int]Inner{3: {A: 3}}, Last: "end",
	}
	write(filepath.Join(dir, "records.gob"), full, Rec{})
	write(filepath.Join(dir, "iface.gob"), Rec{Any: Inner{A: 9}, Last: "after"})
}
