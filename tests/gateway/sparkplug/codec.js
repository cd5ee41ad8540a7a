// The independent side of the edge node's tests: payloads decoded and
// encoded by the sparkplug-payload package from the npm registry.
//
//   node codec.js MODULES decode   stdin: one hex payload a line;
//                                  stdout: one JSON object a line
//   node codec.js MODULES encode JSON   stdout: the payload in hex
"use strict";
const path = require("path");
const [modules, mode, argument] = process.argv.slice(2);
const payloads = require(path.join(modules, "sparkplug-payload")).get("spBv1.0");

// 64-bit fields come as Long objects: plain numbers are enough here.
function plain(key, value) {
    if (value && typeof value === "object" && "low" in value && "high" in value && "unsigned" in value)
        return value.high * 4294967296 + (value.low >>> 0);
    return value;
}

if (mode === "encode") {
    process.stdout.write(Buffer.from(payloads.encodePayload(JSON.parse(argument))).toString("hex") + "\n");
} else {
    const lines = require("fs").readFileSync(0, "utf8").split("\n").filter((l) => l.length > 0);
    for (const line of lines) {
        let out;
        try {
            out = payloads.decodePayload(Buffer.from(line, "hex"));
        } catch (e) {
            out = { error: String(e) };
        }
        process.stdout.write(JSON.stringify(out, plain) + "\n");
    }
}
