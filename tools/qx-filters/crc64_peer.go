// Prints the CRC-64 (ECMA table) of every input line, for comparison with
// qx-filters' tag key.
package main

import (
	"bufio"
	"fmt"
	"hash/crc64"
	"os"
)

func main() {
	table := crc64.MakeTable(crc64.ECMA)
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fmt.Printf("%016x\n", crc64.Checksum(in.Bytes(), table))
	}
}
