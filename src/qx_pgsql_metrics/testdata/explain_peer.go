// A stand-in for the query-capture agent that sends whole query samples
// over the local link with Go's own encoding/gob. Usage:
//
//	explain_peer <socket> <db> <query id> <text> [<db> <query id> <text> ...]
//
// sends one sample per triple, then hangs up.
package main

import (
	"encoding/gob"
	"fmt"
	"net"
	"os"
	"strconv"
)

type QuerySample struct {
	Query     uint64
	Database  string
	User      string
	Host      uint64
	Ts        uint32
	Text      []byte
	Truncated bool
}

func main() {
	conn, err := net.Dial("unix", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer conn.Close()
	enc := gob.NewEncoder(conn)
	for i := 2; i+2 < len(os.Args); i += 3 {
		id, err := strconv.ParseUint(os.Args[i+1], 16, 64)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		s := QuerySample{Query: id, Database: os.Args[i], User: "postgres", Host: 17, Ts: 1700000000,
			Text: []byte(os.Args[i+2])}
		if err := enc.Encode(s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(3)
		}
	}
}
