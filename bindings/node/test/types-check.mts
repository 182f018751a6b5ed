// Uses the whole API as a TypeScript program would; compiled with
// tsc --strict by types.test.js, never run.
import { EventEmitter } from 'node:events';
import {
  CardSwipe, ConnectionEvent, MsrEventKind, PinEntry, PinEntryResult, ResultCode, SigningKey, StatusWord, Terminal,
  ZarqoError, hidDevice, load, serialDevice, setCommandTimeout, statusText, version,
} from 'zarqo';

load('/opt/zarqo/lib/libZarqoSDK.so.1');
const terminal: Terminal = await Terminal.openSerial(3, { library: '/opt/zarqo/lib/libZarqoSDK.so.1' });
const emitter: EventEmitter = terminal;
const hid: Promise<Terminal> = Terminal.openHid();
void hid;
void emitter;

terminal.on('swipe', (swipe: CardSwipe) => {
  const kind: MsrEventKind = swipe.kind;
  const bytes: Buffer = swipe.data;
  const status: number = swipe.statusWord;
  void kind; void bytes; void status; void swipe.payload; void swipe.length;
});
terminal.once('pinPadResult', (result: PinEntryResult) => {
  const entry: PinEntry = result.entry;
  const accepted: boolean = result.accepted;
  const text: string = result.text;
  void entry; void accepted; void text; void result.frame; void result.value; void result.kind;
});
terminal.on('connection', (event: ConnectionEvent) => {
  const ended: PinEntry | null = event.entryEnded;
  const gone: boolean = event.state === 'gone' && event.cause !== 'present';
  void ended; void gone; void event.where; void event.listeningEnded;
});
terminal.watch({ comDeviceFormat: '/dev/zarqo/COM%d', intervalMs: 100 });
terminal.watch();
await terminal.reopen({ timeoutMs: 10_000 });
// @ts-expect-error: a reopen takes its time
await terminal.reopen();
terminal.stopWatching();
const where: string = serialDevice('/dev/zarqo/COM3') || hidDevice(0x1d5f, 0x0100, '/sys');
void where;
// @ts-expect-error: no such event
terminal.on('swiped', () => {});
// @ts-expect-error: a swipe listener gets a CardSwipe
terminal.on('swipe', (result: PinEntryResult) => void result);

const firmware: string = await terminal.firmwareVersion();
await terminal.display(firmware);
await terminal.beep([1000, 50], [3000, 100]);
await terminal.setBluetoothAddress(Buffer.from('112233445566', 'hex'));
const atr: Buffer = await terminal.powerOnCard();
const response: Buffer = await terminal.exchangeApdu(atr);
void response;
const limits = await terminal.pinLength();
const minimum: number = limits.minimum;
void minimum;
await terminal.setMsrDataFormat('1');
// @ts-expect-error: '0' or '1' only
await terminal.setMsrDataFormat('2');

const swipe: CardSwipe = await terminal.readCard({ signal: AbortSignal.timeout(60_000) });
void swipe;
await terminal.enableSwipes();
for await (const next of terminal.swipes({ signal: AbortSignal.timeout(1000) })) {
  const kind: MsrEventKind = next.kind;
  void kind;
}
await terminal.disableSwipes();

const key: SigningKey = await SigningKey.load('prompt_key.bin');
const copy = SigningKey.from(new Uint8Array(SigningKey.RECORD_SIZE));
copy.clear();
const quantity: PinEntryResult = await terminal.getNumeric(0, 6, 1, 'Quantity?', key);
void quantity;
// @ts-expect-error: a key record's bytes are not a SigningKey
await terminal.getNumeric(0, 6, 1, 'Quantity?', Buffer.alloc(1410));
await terminal.startAmount(8, 1, 'Amount?', key);
await terminal.getEncryptedPin(16, null, 'PIN?', { signal: AbortSignal.timeout(1000) });
await terminal.getAccount(20, 12, 'Account?');
await terminal.getEncryptedData(0, 16, 1, 'Data?', key);
await terminal.cancelPinEntry();
key[Symbol.dispose]();

try {
  await terminal.directIo(Buffer.from('784601', 'hex'));
} catch (error) {
  if (error instanceof ZarqoError) {
    const code: number = error.code;
    const reply: Buffer | null = error.reply;
    const busy = code === ResultCode.BUSY_MSR || code === StatusWord.CANCEL_KEY;
    void busy; void reply; void error.statusText; void error.operation;
  }
}
const text: string = statusText(0x6a00);
const fixed: string = version;
void text; void fixed;
await setCommandTimeout(5);
await terminal[Symbol.asyncDispose]();
await terminal.close();
