// A slow link from one port on loopback, as a recipient far from the server has: what leaves
// that port (the server's side of every connection) goes through a token bucket of `rate`.
// The test's own network namespace (./run) holds loopback, so nothing else is slowed.
import { execFileSync } from "node:child_process";

function tc(command) {
  execFileSync("tc", command.split(" "), { stdio: ["ignore", "ignore", "pipe"] });
}

/** Slows what `port` sends on lo to `rate` (tc's units, e.g. "40mbit"); returns the undo. */
export function slowFromPort(port, rate) {
  tc("qdisc add dev lo root handle 1: htb default 10 r2q 1000");
  tc("class add dev lo parent 1: classid 1:10 htb rate 10gbit");
  tc(`class add dev lo parent 1: classid 1:20 htb rate ${rate}`);
  tc(
    `filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport ${port} 0xffff flowid 1:20`,
  );
  return () => tc("qdisc del dev lo root");
}
