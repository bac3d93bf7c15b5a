import { expect, test } from "vitest";
import { Sequencer } from "./sequencer";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

test("messages leave in the order they were made, whenever their encryption finishes", async () => {
  const order = new Sequencer();
  const works = [deferred<string>(), deferred<string>(), deferred<string>()];
  const left: string[] = [];
  const results = works.map((work) => order.run(work.promise, (value) => left.push(value)));
  works[2].resolve("third");
  works[0].resolve("first");
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(left).toEqual(["first"]);
  works[1].resolve("second");
  await Promise.all(results);
  expect(left).toEqual(["first", "second", "third"]);
});

test("a failed work skips its own step and holds up none behind it", async () => {
  const order = new Sequencer();
  const left: string[] = [];
  const failed = order.run(Promise.reject(new Error("cannot encrypt")), () => left.push("failed"));
  const next = order.run(Promise.resolve("next"), (value) => left.push(value));
  await expect(failed).rejects.toThrow("cannot encrypt");
  await next;
  expect(left).toEqual(["next"]);
});
