// SPDX-License-Identifier: MIT
{ Runs the Pascal unit (packaging/pascal/VakorDLL.pas) for real: built with Free Pascal and run
  against the Linux library (libVakorDLL.so.1, the unit's cdecl branch) and vakor-sim, so that
  each declaration is shown to pass its arguments and get its results back as the library
  means them: ANSI texts, byte buffers filled in, the pass-through length by reference.
    caller PORT     prints "pascal-caller: PASS" when every check held }
program Caller;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  VakorDLL;

var
  Failures: Integer = 0;

procedure Expect(Ok: Boolean; const What: AnsiString);
begin
  if not Ok then
  begin
    WriteLn('pascal-caller: FAIL ', What);
    Inc(Failures);
  end;
end;

function Hex(const Bytes: array of Byte; Count: Integer): AnsiString;
const
  Digits: array[0..15] of AnsiChar = '0123456789ABCDEF';
var
  I: Integer;
begin
  Result := '';
  for I := 0 to Count - 1 do
  begin
    if I > 0 then Result := Result + ' ';
    Result := Result + Digits[Bytes[I] shr 4] + Digits[Bytes[I] and 15];
  end;
end;

const
  Request: array[0..7] of Byte = ($01, $08, $00, $10, $01, $02, $1A, $E5);
  Echo = '01 09 00 10 00 01 02 1B E4';

var
  PortName: AnsiString;
  Version: array[0..VAKOR_VERSION_SIZE] of AnsiChar;
  Value: array[0..VAKOR_PARA_SIZE - 1] of AnsiChar;
  Reply: array[0..VAKOR_REPLY_SIZE - 1] of Byte;
  Buffer: array[0..63] of Byte;
  Port, Length, Got: Integer;
begin
  if ParamCount > 0 then PortName := ParamStr(1) else PortName := 'COM1';

  FillChar(Version, SizeOf(Version), 0);
  Vakor_GetDllVersion(@Version[0]);
  WriteLn('pascal-caller: version ''', PAnsiChar(@Version[0]), '''');
  Expect(AnsiString(PAnsiChar(@Version[0])) = 'VakorDll 1.0.0', 'version text');

  Expect(Vakor_OpenSerialPort('COM0', 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8) = VAKOR_E_PORT_NAME, 'COM0 gives VAKOR_E_PORT_NAME');
  Port := Vakor_OpenSerialPort(PAnsiChar(PortName), 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8);
  WriteLn('pascal-caller: open ', PortName, ' -> ', Port);
  Expect(Port > 0, 'open the simulator''s port');
  if Port <= 0 then Halt(1);

  Expect(Vakor_GetSerialPortPara(Port, 'Baud', @Value[0]) = VAKOR_OK, 'get Baud');
  Expect(AnsiString(PAnsiChar(@Value[0])) = '9600', 'Baud reads back 9600, not ''' + PAnsiChar(@Value[0]) + '''');
  Expect(Vakor_SetSerialPortPara(Port, 'Frame', '7E2') = VAKOR_OK, 'set Frame 7E2');
  Expect(Vakor_GetSerialPortPara(Port, 'Frame', @Value[0]) = VAKOR_OK, 'get Frame');
  Expect(AnsiString(PAnsiChar(@Value[0])) = '7E2', 'Frame reads back 7E2, not ''' + PAnsiChar(@Value[0]) + '''');
  Expect(Vakor_SetSerialPortPara(Port, 'Frame', '8N1') = VAKOR_OK, 'set Frame 8N1');
  Expect(Vakor_SetSerialPortPara(Port, 'Timeout', '700') = VAKOR_OK, 'set Timeout');
  Expect(Vakor_GetSerialPortPara(Port, 'Timeout', @Value[0]) = VAKOR_OK, 'get Timeout');
  Expect(AnsiString(PAnsiChar(@Value[0])) = '700', 'Timeout reads back 700, not ''' + PAnsiChar(@Value[0]) + '''');
  Expect(Vakor_GetSerialPortPara(Port, 'Colour', @Value[0]) = VAKOR_E_PARAMETER,
         'an unknown parameter name gives VAKOR_E_PARAMETER');

  { The pass-through command: the simulator answers status 0 with the data echoed. }
  Length := 4;
  Got := Vakor_PassThroughCmd(Port, Length, '0102', @Reply[0]);
  WriteLn('pascal-caller: pass-through 0102 -> ', Got, ', length ', Length, ', reply ', Hex(Reply, Length));
  Expect(Got = VAKOR_OK, 'pass-through result');
  Expect(Length = 9, 'the reply''s length comes back through var Length');
  Expect(Hex(Reply, Length) = Echo, 'the reply''s bytes');
  Length := VAKOR_COMMAND_MAX + 1;
  Expect(Vakor_PassThroughCmd(Port, Length, '00', @Reply[0]) = VAKOR_E_ARGUMENT, 'a length of 499 is refused');
  Expect(Length = VAKOR_COMMAND_MAX + 1, 'the length stays after a failure');

  { Raw transfers: the same request built by hand, and its reply. }
  Expect(Vakor_Transmit(Port, @Request[0], SizeOf(Request)) = SizeOf(Request), 'transmit 8 bytes');
  Got := Vakor_Receive(Port, @Buffer[0], SizeOf(Buffer));
  WriteLn('pascal-caller: receive -> ', Got, ': ', Hex(Buffer, Got));
  Expect((Got = 9) and (Hex(Buffer, Got) = Echo), 'receive the same 9-byte reply');
  Expect(Vakor_Transmit(Port, @Request[0], $FFFFFFFF) = VAKOR_E_SETTINGS,
         'a count of $FFFFFFFF gives VAKOR_E_SETTINGS (the count passes as 32 bits unsigned)');

  Expect(Vakor_CloseSerialPort(Port) = VAKOR_OK, 'close');
  Expect(Vakor_CloseSerialPort(Port) = VAKOR_E_INVALID_HANDLE, 'a second close is refused');

  if Failures > 0 then
  begin
    WriteLn('pascal-caller: ', Failures, ' checks failed');
    Halt(1);
  end;
  WriteLn('pascal-caller: PASS');
end.
