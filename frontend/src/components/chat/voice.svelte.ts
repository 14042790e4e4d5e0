// Speech input through the web view's recognition (zh-CN, continuous, with interim results).
// Recognition ends by itself after pauses, so it is restarted while the user wants it.

type Recognition = {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  start(): void;
  stop(): void;
  onresult: ((e: { resultIndex: number; results: ArrayLike<{ isFinal: boolean; 0: { transcript: string } }> }) => void) | null;
  onerror: ((e: { error: string }) => void) | null;
  onend: (() => void) | null;
};

const RecognitionClass = (globalThis as unknown as { SpeechRecognition?: new () => Recognition; webkitSpeechRecognition?: new () => Recognition })
  .SpeechRecognition ?? (globalThis as unknown as { webkitSpeechRecognition?: new () => Recognition }).webkitSpeechRecognition;

export class Voice {
  active = $state(false);
  interim = $state("");
  readonly supported = !!RecognitionClass;
  private recognition: Recognition | null = null;

  constructor(private onFinal: (text: string) => void) {}

  start() {
    if (!RecognitionClass || this.active) return;
    const r = new RecognitionClass();
    r.lang = "zh-CN";
    r.continuous = true;
    r.interimResults = true;
    r.onresult = (e) => {
      let interim = "";
      for (let i = e.resultIndex; i < e.results.length; i++) {
        const result = e.results[i];
        if (result.isFinal) this.onFinal(result[0].transcript);
        else interim += result[0].transcript;
      }
      this.interim = interim;
    };
    r.onerror = (e) => {
      if (e.error === "not-allowed" || e.error === "service-not-allowed") this.stop();
    };
    r.onend = () => {
      if (this.active) r.start();
    };
    this.recognition = r;
    this.active = true;
    r.start();
  }

  stop() {
    this.active = false;
    this.interim = "";
    this.recognition?.stop();
    this.recognition = null;
  }
}
