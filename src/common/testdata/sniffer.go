// A stand-in for the query-capture agent, speaking the local link with Go's
// own encoding/gob. Usage:
//
//	sniffer read <socket> <n>     print n server facts, one "type name value" line each
//	sniffer send <socket> <n>     send n query samples, then hang up
//	sniffer truncated <socket>    send one sample, then half of the next, then hang up
//	sniffer plan <socket>         send one sample whose Plan holds a concrete type
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"net"
	"os"
	"strconv"
)

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type Capture struct {
	Interface string
	Packets   []int
}

// The agent's QuerySample with two fields more than the agent knows
// (Sniffer, Capture), to check that unknown fields are skipped.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Sniffer         string
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	Capture         *Capture
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type PlanText struct{ JSON string }

func sample(i int) QuerySample {
	s := QuerySample{
		Query: 0xfedcba9876543210 + uint64(i), Database: "db" + strconv.Itoa(i), User: "alice",
		Origin: "10.0.0.1:5432", ApplicationName: "psql", Host: 123, Ts: 1700000000 + uint32(i),
		Latency: 0.25, Sniffer: "unknown to the agent", Text: []byte("SELECT 1\xff"),
		Truncated: true, SampleError: "boom", SampleWarnings: 4,
		Capture:      &Capture{Interface: "lo", Packets: []int{1, 2, 3}},
		ConnectionId: "c" + strconv.Itoa(i), Internal: map[string][]byte{"k": []byte("v")},
		TextEmptyReason: "none",
	}
	if i%2 == 1 {
		s.FailedRules = []RuleResult{{Id: "r1", Message: "m1"}, {Id: "r2"}}
		s.ExplainError = &ExplainError{Code: -3, CodeStr: "E", Message: "no plan"}
	}
	return s
}

func main() {
	mode, path := os.Args[1], os.Args[2]
	conn, err := net.Dial("unix", path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer conn.Close()
	switch mode {
	case "read":
		n, _ := strconv.Atoi(os.Args[3])
		dec := gob.NewDecoder(conn)
		for i := 0; i < n; i++ {
			var d MetricAgentData
			if err := dec.Decode(&d); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(3)
			}
			fmt.Printf("%d %s %s\n", d.Type, d.Name, d.Value)
		}
	case "send":
		n, _ := strconv.Atoi(os.Args[3])
		enc := gob.NewEncoder(conn)
		for i := 0; i < n; i++ {
			if err := enc.Encode(sample(i)); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(3)
			}
		}
	case "truncated":
		var buf bytes.Buffer
		enc := gob.NewEncoder(&buf)
		enc.Encode(sample(0))
		first := buf.Len()
		enc.Encode(sample(1))
		all := buf.Bytes()
		conn.Write(all[:first+(len(all)-first)/2])
	case "plan":
		gob.Register(PlanText{})
		s := sample(0)
		s.Plan = PlanText{JSON: "{}"}
		gob.NewEncoder(conn).Encode(s)
	}
}
