// happy-dom's Node.prototype.nodeName getter does not reach the subclasses' getters, and the sanitiser
// reads that getter directly, so under happy-dom every element would look unnamed and be dropped.
// Browsers dispatch it properly; this makes the test DOM do the same. Import before anything sanitises.
const base = Object.getOwnPropertyDescriptor(Node.prototype, "nodeName");
// eslint-disable-next-line @typescript-eslint/unbound-method -- called with .call(this) below
const baseGet = base?.get as ((this: Node) => string) | undefined;
if (baseGet) {
  Object.defineProperty(Node.prototype, "nodeName", {
    configurable: true,
    get(this: Node) {
      for (
        let proto = Object.getPrototypeOf(this) as object | null;
        proto && proto !== Node.prototype;
        proto = Object.getPrototypeOf(proto) as object | null
      ) {
        const own = Object.getOwnPropertyDescriptor(proto, "nodeName");
        if (own?.get) return own.get.call(this) as string;
      }
      return baseGet.call(this);
    },
  });
}
export {};
