// A stream of catalog requests from npm's fastcgi-client straight to the
// workers' socket, `clients` at a time: prints what the client learned from
// FCGI_GET_VALUES and how many answers were the shop's page, as one JSON
// line.
//
//   node stream.cjs SOCKET REQUESTS CLIENTS HOST
'use strict';

const fastcgiConnector = require('fastcgi-client');

const [socketPath, requestsText, clientsText, host] = process.argv.slice(2);
const total = Number(requestsText);
const clients = Number(clientsText);
const params = {
  REQUEST_METHOD: 'GET',
  SERVER_PROTOCOL: 'HTTP/1.1',
  SCRIPT_NAME: '/cgi-bin/KupecCGI.exe',
  PATH_INFO: '',
  QUERY_STRING: '',
  HTTP_HOST: host,
  CONTENT_LENGTH: '',
};
const kPage = '<html><head><title>T.R.K.';

const client = fastcgiConnector({sockFile: socketPath});
const result = {learned: {}, served: 0, lost: 0, errors: {}};
let clientError = null;
client.on('error', (error) => {
  clientError = String(error);
});

function noteError(text) {
  result.errors[text] = (result.errors[text] || 0) + 1;
  result.lost += 1;
}

function one(done) {
  client.request(params, (error, request) => {
    if (error) {
      noteError(String(error.message));
      done();
      return;
    }
    const chunks = [];
    request.stdout.on('data', (chunk) => chunks.push(chunk));
    request.stdout.on('end', () => {
      const status = request.getExitStatus();
      const out = Buffer.concat(chunks).toString('latin1');
      if (status instanceof Error) {
        noteError(status.message);
      } else if (status !== 0 || !out.startsWith('Status: 200') || !out.includes(kPage)) {
        noteError(`not the shop's page: ${JSON.stringify(out.slice(0, 60))}`);
      } else {
        result.served += 1;
      }
      done();
    });
    request.stdin.end();
  });
}

client.on('ready', () => {
  result.learned = {
    maxConns: client._maxConns,
    maxReqs: client._maxReqs,
    mpxsConns: client._mpxsConns,
  };
  if (clientError !== null) result.errors[clientError] = 1;
  let started = 0;
  let running = 0;
  const next = () => {
    while (running < clients && started < total) {
      started += 1;
      running += 1;
      one(() => {
        running -= 1;
        if (started === total && running === 0) {
          console.log(JSON.stringify(result));
        } else {
          next();
        }
      });
    }
  };
  next();
});
