// An MQTT 3.1.1 broker on 127.0.0.1 for the bridge's tests: aedes, which
// has no MQTT 5. Usage: node server.js PORT. Says "listening" once it is.
'use strict'
const aedes = require('aedes')()
const net = require('net')

const port = Number(process.argv[2])
const server = net.createServer(aedes.handle)
server.listen(port, '127.0.0.1', () => {
  console.log('listening on ' + port)
})
const stop = () => {
  server.close()
  aedes.close(() => process.exit(0))
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
