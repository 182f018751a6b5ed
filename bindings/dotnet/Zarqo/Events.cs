// What the listener thread delivers, copied out of the library's buffer
// before the callback returns. ToString never shows the data: swipes carry
// track data and PIN-pad results what the person typed.
using System;

namespace Zarqo
{
    /// <summary>Kinds of card-swipe message.</summary>
    public enum MsrEventKind
    {
        /// <summary>STX ... ETX: a message of the terminal's own, framed.</summary>
        Framed = 0,

        /// <summary>'z', two bytes, '&lt;', ...</summary>
        Track1 = 1,

        /// <summary>'z', two bytes, '=', ...</summary>
        Track2 = 2,

        /// <summary>'z', two bytes, '&gt;', ...</summary>
        Track3 = 3,

        Other = 4,
    }

    /// <summary>Kinds of PIN-pad message.</summary>
    public enum PinPadEventKind
    {
        /// <summary>The entry's result, or any other message.</summary>
        Result = 0,

        /// <summary>Cancel was pressed on the PIN pad (NAK 0x1900).</summary>
        CancelKey = 1,

        /// <summary>NAK 0x8100.</summary>
        Status8100 = 2,
    }

    /// <summary>The PIN-pad entries, each with its own callback slot in the library.</summary>
    public enum PinEntry
    {
        EncryptedPin,
        Numeric,
        Amount,
        Account,
        EncryptedData,
    }

    /// <summary>One card-swipe message: the bytes of one read, as the terminal sent them.</summary>
    public sealed class CardSwipe
    {
        internal CardSwipe(MsrEventKind kind, byte[] data)
        {
            Kind = kind;
            Data = data;
        }

        public MsrEventKind Kind { get; private set; }

        /// <summary>The message; for <see cref="MsrEventKind.Framed"/> the whole frame.</summary>
        public byte[] Data { get; private set; }

        /// <summary>The payload of a framed message, else empty.</summary>
        public byte[] Payload
        {
            get { return Frames.Payload(Data); }
        }

        public override string ToString()
        {
            return string.Format("{0} swipe, {1} bytes", Kind, Data.Length);
        }
    }

    /// <summary>The terminal's message that ends a PIN-pad entry.</summary>
    public sealed class PinEntryResult
    {
        internal PinEntryResult(PinEntry entry, PinPadEventKind kind, byte[] frame)
        {
            Entry = entry;
            Kind = kind;
            Frame = frame;
            Payload = Frames.Payload(frame);
        }

        public PinEntry Entry { get; private set; }

        public PinPadEventKind Kind { get; private set; }

        /// <summary>The whole message: STX, two length bytes, payload, two check bytes, ETX.</summary>
        public byte[] Frame { get; private set; }

        /// <summary>The frame's payload (empty when the message is not a frame).</summary>
        public byte[] Payload { get; private set; }

        /// <summary>The payload begins with ACK: the entry succeeded.</summary>
        public bool IsAccepted
        {
            get { return Payload.Length > 0 && Payload[0] == Frames.Ack; }
        }

        /// <summary>The status word of a NAK payload; 0 for any other message.</summary>
        public int StatusWord
        {
            get { return Frames.StatusWord(Payload); }
        }

        /// <summary>What the entry gave, the payload after its ACK (empty unless accepted).</summary>
        public byte[] Value
        {
            get
            {
                if (!IsAccepted) return new byte[0];
                var value = new byte[Payload.Length - 1];
                Array.Copy(Payload, 1, value, 0, value.Length);
                return value;
            }
        }

        /// <summary><see cref="Value"/> as text: the digits of a number, an amount or an account number.</summary>
        public string Text
        {
            get
            {
                byte[] value = Value;
                return Zarqo.Text.FromBytes(value, 0, value.Length);
            }
        }

        public override string ToString()
        {
            return string.Format("{0} entry: {1}, {2} bytes", Entry, Kind, Frame.Length);
        }
    }

    public sealed class CardSwipedEventArgs : EventArgs
    {
        internal CardSwipedEventArgs(CardSwipe swipe)
        {
            Swipe = swipe;
        }

        public CardSwipe Swipe { get; private set; }
    }

    public sealed class PinPadResultEventArgs : EventArgs
    {
        internal PinPadResultEventArgs(PinEntryResult result)
        {
            Result = result;
        }

        public PinEntryResult Result { get; private set; }
    }

    internal static class Frames
    {
        internal const byte Ack = 0x06;
        internal const byte Nak = 0x15;
        private const byte Stx = 0x02;
        private const byte Etx = 0x03;

        // STX, two length bytes, the payload, two check bytes, ETX.
        internal static byte[] Payload(byte[] message)
        {
            if (message.Length < 6 || message[0] != Stx || message[message.Length - 1] != Etx) return new byte[0];
            var payload = new byte[message.Length - 6];
            Array.Copy(message, 3, payload, 0, payload.Length);
            return payload;
        }

        internal static int StatusWord(byte[] payload)
        {
            if (payload.Length < 3 || payload[0] != Nak) return 0;
            return payload[1] << 8 | payload[2];
        }
    }
}
