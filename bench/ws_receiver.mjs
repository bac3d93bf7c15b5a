// The raw relay reference's receiving end: a WebSocket server on loopback that counts the bytes
// of one stream and answers "done" once `expected` bytes have come. Prints its port first.
import { createRequire } from "node:module";
import { resolve } from "node:path";

const require = createRequire(
  resolve(import.meta.dirname, "../e2e/package.json"),
);
const { WebSocketServer } = require("ws");

const expected = Number(process.argv[2]);
const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  maxPayload: 64 * 1024 * 1024,
});
server.on("listening", () => console.log(server.address().port));
server.on("connection", (socket) => {
  let received = 0;
  socket.on("message", (data) => {
    received += data.length;
    if (received >= expected) socket.send("done", () => socket.close());
  });
  socket.on("close", () => server.close());
});
