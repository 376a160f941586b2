'use strict';
// Settings of the page's generated tests (fast-check): a fixed seed and number
// of runs in `./dev test`, others by hand:
//
//   QO_PROP_SEED=123 QO_PROP_RUNS=500 node --test tests/web/md_generated.test.js
//
// QO_PROP_RUNS multiplies nothing: it is the number of runs of every property
// of the file (each property's own default otherwise). A failure's message
// names the seed, the path and the shrunk case, which reproduce it:
//
//   QO_PROP_SEED=<seed> QO_PROP_PATH=<path> node --test <file>
//
// QO_PROP_SHRINK=0 reports the first failing case as it came, unshrunk: a
// quick look over many seeds.
const fc = require('fast-check');

const envNumber = (name) => {
  const v = process.env[name];
  if (v === undefined || v === '') return undefined;
  const n = Number(v);
  if (!Number.isInteger(n)) throw new Error(name + ' must be an integer, not ' + JSON.stringify(v));
  return n;
};

// fast-check's parameters for a property: `seed` and `runs` its defaults.
function params(seed, runs) {
  const out = { seed: envNumber('QO_PROP_SEED') ?? seed, numRuns: envNumber('QO_PROP_RUNS') ?? runs };
  if (process.env.QO_PROP_PATH) out.path = process.env.QO_PROP_PATH;
  if (process.env.QO_PROP_SHRINK === '0') out.endOnFailure = true;
  return out;
}

// fc.assert with those parameters; the message of a failure says how to run it again.
async function check(property, seed, runs) {
  const p = params(seed, runs);
  try {
    await fc.assert(property, p);
  } catch (e) {
    if (e.cause && e.cause.message && !e.message.includes(e.cause.message)) e.message += '\n' + e.cause.message;
    e.message += '\n(again: QO_PROP_SEED=' + p.seed + ', QO_PROP_PATH from the line above)';
    throw e;
  }
}

module.exports = { params, check };
