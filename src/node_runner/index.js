'use strict';
// dtwin-model-ig-runner: the Node.js worker of a digital-twin grid. The daemon starts it with the grid id as
// its last argument. It starts the worker shim (libvesk_node_interop, through the addon beside this file),
// which writes the grid's model into the model directory and names it; the model is then loaded from there
// and runs the twin instances of the messages the shim delivers.
//
// A model is a CommonJS module "<model>.js" that exports:
//   message(state, payload, twin)  handles one message (payload: the posted text) for the instance whose
//                                  state (a JSON value) is given; it changes the state in place or returns
//                                  the new one. Required.
//   create(id)                     the state of a new instance (default: {}).
//   schema                         the model's JSON schema (an object or its text), published once.
//   maxMemory                      bytes of instance states kept in this process before the least recently
//                                  used are dropped (they are read back from the store when needed).
// twin: { model, id, source, sendToTwin(id, data), sendToSource(data), log(code0, code1, text),
//         trace(text) }. source is the grid id of the sender, -1 for a message posted from outside a grid.
// Every state a handler leaves is stored with the message; a handler that throws fails the message.
const path = require('path');
const addon = require('./vesk_node_runner.node');

const OP_CREATE = 1;
const OP_STATE = 2;
const OP_MESSAGE = 3;
const NOT_LOADED = -2;

function gridIdOf(argv) {
    const last = argv[argv.length - 1];
    if (!/^-?[0-9]+$/.test(last || '')) {
        return 0;
    }
    // The daemon writes the id with "%d": an id above 2^31 arrives negative.
    return Number(BigInt.asUintN(32, BigInt(last)));
}

class Runner {
    constructor(native) {
        this.native = native;
        this.model = null;
        this.name = '';
        this.states = new Map(); // instance id -> state
        // Instances just loaded for a message the shim delivers next: another slot's recording may name
        // them for dropping meanwhile, but the message would then fail; they stay until it is delivered,
        // when their state is recorded again.
        this.loading = new Set();
    }

    // The shim's callback, on the main thread; its answer goes back to the shim's message thread.
    handle(op, model, id, data, n) {
        if (model !== this.name || this.model === null) {
            return -1;
        }
        try {
            switch (op) {
            case OP_CREATE:
                this.native.trace('created ' + this.name + ' ' + id);
                return this.load(id, this.model.create ? this.model.create(id) : {});
            case OP_STATE:
                this.native.trace('reloaded ' + this.name + ' ' + id);
                return this.load(id, JSON.parse(data));
            case OP_MESSAGE:
                return this.deliver(id, data, n);
            default:
                return -1;
            }
        } catch (e) {
            this.loading.delete(id);
            // The message fails and its state is not stored: the copy in memory, which the handler may have
            // changed halfway, is dropped so that the next message reads the stored one.
            this.states.delete(id);
            throw e;
        }
    }

    load(id, state) {
        const rc = this.keep(id, state);
        if (rc === 1) {
            this.loading.add(id);
        }
        return rc;
    }

    deliver(id, payload, source) {
        this.loading.delete(id);
        if (!this.states.has(id)) {
            return NOT_LOADED;
        }
        const state = this.states.get(id);
        const out = this.model.message(state, payload, this.twin(id, source));
        return this.keep(id, out === undefined ? state : out);
    }

    // Records an instance's state with the shim, which stores it when the message completes, and forgets
    // the instances it says to drop.
    keep(id, state) {
        if (state === undefined) {
            throw new Error('a twin state must be a JSON value');
        }
        this.states.set(id, state);
        const drop = this.native.putObject(this.name, id, JSON.stringify(state));
        if (drop === null) {
            return -1;
        }
        for (const gone of drop) {
            if (gone !== id && !this.loading.has(gone)) {
                this.states.delete(gone);
            }
        }
        return 1;
    }

    twin(id, source) {
        const native = this.native;
        const name = this.name;
        return {
            model: name,
            id,
            source: source === 0xFFFFFFFF ? -1 : source,
            sendToTwin: (to, data) => native.sendToTwin(name, String(to), data),
            sendToSource: (data) => native.sendToSource(name, id, data),
            log: (code0, code1, text) => native.log(name, code0, code1, String(text)),
            trace: (text) => native.trace(String(text)),
        };
    }

    // Starts the shim and loads the model it names. The shim may call back as soon as it has started;
    // those calls wait on the main thread until this returns.
    start(gridId) {
        this.name = this.native.start(gridId, (op, model, id, data, n) => this.handle(op, model, id, data, n));
        const file = path.join(this.native.jsPath(), this.name + '.js');
        this.model = require(file);
        if (typeof this.model.message !== 'function') {
            throw new Error('the model ' + this.name + ' exports no message handler');
        }
        if (this.model.maxMemory !== undefined) {
            this.native.setMaxMem(Number(this.model.maxMemory));
        }
        if (this.model.schema !== undefined) {
            const s = this.model.schema;
            this.native.setSchema(this.name, typeof s === 'string' ? s : JSON.stringify(s));
        }
        this.native.trace('model ' + this.name + ' loaded from ' + file);
    }
}

function main() {
    const gridId = gridIdOf(process.argv);
    if (gridId === 0) {
        process.stderr.write('dtwin-model-ig-runner: usage: node index.js <grid id>\n');
        process.exit(1);
    }
    try {
        new Runner(addon).start(gridId);
    } catch (e) {
        process.stderr.write('dtwin-model-ig-runner: ' + e.message + '\n');
        process.exit(2);
    }
    // From here the shim's calls keep the process alive; it ends on the grid's stop event.
}

if (require.main === module) {
    main();
}

module.exports = { Runner, gridIdOf };
