// Runs steps in the order in which they were handed in, each once its own work is done:
// work (encryption, decryption, reads) may finish in any order, its effects happen in
// order. A failed work skips its step and does not hold up the ones behind it.
export class Sequencer {
  private tail: Promise<unknown> = Promise.resolve();

  run<T, R>(work: Promise<T>, step: (value: T) => R | Promise<R>): Promise<R> {
    work.catch(ignore); // its failure surfaces through the result, whenever that is awaited
    const result = this.tail.then(() => work).then(step);
    this.tail = result.then(ignore, ignore);
    return result;
  }
}

function ignore(): void {}
