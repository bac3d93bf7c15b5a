// The share's AES-GCM key and its text form: the JWK "k" member (unpadded base64url of
// the 32 key bytes), the only part of the key that leaves the program, inside the link.

const ALGORITHM = { name: "AES-GCM", length: 256 } as const;

export function generateShareKey(): Promise<CryptoKey> {
  return crypto.subtle.generateKey(ALGORITHM, true, ["encrypt", "decrypt"]);
}

export async function exportShareKeyText(key: CryptoKey): Promise<string> {
  const jwk = await crypto.subtle.exportKey("jwk", key);
  if (typeof jwk.k !== "string") throw new Error("Exported key has no k member");
  return jwk.k;
}

// The recipient's side: the same key from the link's text.
export function importShareKeyText(k: string): Promise<CryptoKey> {
  return crypto.subtle.importKey(
    "jwk",
    { kty: "oct", k, alg: "A256GCM", ext: true, key_ops: ["encrypt", "decrypt"] },
    ALGORITHM,
    true,
    ["encrypt", "decrypt"],
  );
}
