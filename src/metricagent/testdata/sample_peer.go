// A stand-in for the query-capture agent that sends query samples over the
// local link with Go's own encoding/gob. Usage:
//
//	sample_peer <socket> <n> <text> [<gate-file> <m>]
//
// sends n samples (query ids 1..n) with the given text; with a gate file it
// then waits until that file exists and sends m samples more before it
// hangs up.
package main

import (
	"encoding/gob"
	"fmt"
	"net"
	"os"
	"strconv"
	"time"
)

type QuerySample struct {
	Query           uint64
	Host            uint64
	Ts              uint32
	Text            []byte
	Truncated       bool
	TextEmptyReason string
}

func send(enc *gob.Encoder, from, n int, text string) {
	for i := from; i < from+n; i++ {
		s := QuerySample{Query: uint64(i + 1), Host: 17, Ts: 1700000000, Text: []byte(text), Truncated: true}
		if err := enc.Encode(s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(3)
		}
	}
}

func main() {
	path, text := os.Args[1], os.Args[3]
	n, _ := strconv.Atoi(os.Args[2])
	conn, err := net.Dial("unix", path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer conn.Close()
	enc := gob.NewEncoder(conn)
	send(enc, 0, n, text)
	if len(os.Args) > 5 {
		m, _ := strconv.Atoi(os.Args[5])
		for {
			if _, err := os.Stat(os.Args[4]); err == nil {
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		send(enc, n, m, text)
	}
}
